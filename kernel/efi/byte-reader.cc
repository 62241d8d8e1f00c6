// The bounded reader. Values are assembled byte by byte: outside data keeps no alignment.

#include "kernel/efi/byte-reader.h"

namespace {

uint64_t little_endian(const uint8_t* p, size_t length) {
  uint64_t value = 0;
  for (size_t i = length; i > 0; i--)
    value = value << 8 | p[i - 1];
  return value;
}

}  // namespace

const uint8_t* byte_reader::claim(size_t length) {
  if (!ok_ || length > remaining()) {
    ok_ = false;
    return nullptr;
  }
  const uint8_t* p = bytes_.data + position_;
  position_ += length;
  return p;
}

uint8_t byte_reader::u8() {
  const uint8_t* p = claim(1);
  return p ? p[0] : 0;
}

uint16_t byte_reader::u16() {
  const uint8_t* p = claim(2);
  return p ? static_cast<uint16_t>(little_endian(p, 2)) : 0;
}

uint32_t byte_reader::u32() {
  const uint8_t* p = claim(4);
  return p ? static_cast<uint32_t>(little_endian(p, 4)) : 0;
}

uint64_t byte_reader::u64() {
  const uint8_t* p = claim(8);
  return p ? little_endian(p, 8) : 0;
}

byte_span byte_reader::take(size_t length) {
  const uint8_t* p = claim(length);
  return p ? byte_span{p, length} : byte_span{};
}

void byte_reader::skip(size_t length) {
  (void)claim(length);
}

void byte_reader::seek(size_t offset) {
  if (!ok_ || offset > bytes_.size) {
    ok_ = false;
    return;
  }
  position_ = offset;
}
