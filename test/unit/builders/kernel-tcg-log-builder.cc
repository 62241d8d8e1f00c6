#include "test/unit/builders/kernel-tcg-log-builder.h"

#include <cstring>

namespace {

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; i++)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

std::vector<uint8_t> tcg_spec_id_event(const std::vector<tcg_algorithm>& algorithms) {
  std::vector<uint8_t> data;
  const char signature[16] = "Spec ID Event03";
  data.insert(data.end(), signature, signature + sizeof(signature));
  put_u32(&data, 0);  // platform class
  data.push_back(0);  // spec version minor
  data.push_back(2);  // spec version major
  data.push_back(0);  // errata
  data.push_back(2);  // uintn size
  put_u32(&data, static_cast<uint32_t>(algorithms.size()));
  for (const tcg_algorithm& a : algorithms) {
    put_u16(&data, a.id);
    put_u16(&data, a.digest_size);
  }
  data.push_back(0);  // vendor info size
  return tcg_1_2_event(0, 3, data, 0);
}

std::vector<uint8_t> tcg_crypto_agile_event(uint32_t pcr, uint32_t type, const std::vector<tcg_algorithm>& digests,
                                            const std::vector<uint8_t>& data, uint8_t fill) {
  std::vector<uint8_t> e;
  put_u32(&e, pcr);
  put_u32(&e, type);
  put_u32(&e, static_cast<uint32_t>(digests.size()));
  for (const tcg_algorithm& a : digests) {
    put_u16(&e, a.id);
    e.insert(e.end(), a.digest_size, fill);
  }
  put_u32(&e, static_cast<uint32_t>(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

std::vector<uint8_t> tcg_1_2_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data, uint8_t fill) {
  std::vector<uint8_t> e;
  put_u32(&e, pcr);
  put_u32(&e, type);
  e.insert(e.end(), 20, fill);
  put_u32(&e, static_cast<uint32_t>(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}
