#include "test/unit/builders/stub-devicetree-builder.h"

#include <cstring>

#include "platform/efi/devicetree.h"

namespace {

void put_be32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  out[offset] = static_cast<uint8_t>(value >> 24);
  out[offset + 1] = static_cast<uint8_t>(value >> 16);
  out[offset + 2] = static_cast<uint8_t>(value >> 8);
  out[offset + 3] = static_cast<uint8_t>(value);
}

constexpr size_t RESERVATION_BLOCK_SIZE = 16;  // the one terminating entry

}  // namespace

devicetree_builder& devicetree_builder::word(uint32_t value) {
  structure.push_back(value);
  return *this;
}

devicetree_builder& devicetree_builder::nop() {
  return word(FDT_NOP);
}

devicetree_builder& devicetree_builder::end_node() {
  return word(FDT_END_NODE);
}

devicetree_builder& devicetree_builder::begin_node(std::string_view name) {
  word(FDT_BEGIN_NODE);
  std::string padded{name};
  padded.resize((name.size() + 1 + 3) / 4 * 4, '\0');
  for (size_t i = 0; i < padded.size(); i += 4)
    word(uint32_t{static_cast<uint8_t>(padded[i])} << 24 | uint32_t{static_cast<uint8_t>(padded[i + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(padded[i + 2])} << 8 | uint32_t{static_cast<uint8_t>(padded[i + 3])});
  return *this;
}

uint32_t devicetree_builder::name_offset(std::string_view name) {
  std::string with_nul{name};
  with_nul.push_back('\0');
  size_t at = strings.find(with_nul);
  if (at == std::string::npos || (at != 0 && strings[at - 1] != '\0')) {
    at = strings.size();
    strings += with_nul;
  }
  return static_cast<uint32_t>(at);
}

devicetree_builder& devicetree_builder::prop_raw(uint32_t length, uint32_t name_offset_value, std::string_view value) {
  word(FDT_PROP);
  word(length);
  word(name_offset_value);
  std::string padded{value};
  padded.resize((value.size() + 3) / 4 * 4, '\0');
  for (size_t i = 0; i < padded.size(); i += 4)
    word(uint32_t{static_cast<uint8_t>(padded[i])} << 24 | uint32_t{static_cast<uint8_t>(padded[i + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(padded[i + 2])} << 8 | uint32_t{static_cast<uint8_t>(padded[i + 3])});
  return *this;
}

devicetree_builder& devicetree_builder::prop(std::string_view name, std::string_view value) {
  return prop_raw(static_cast<uint32_t>(value.size()), name_offset(name), value);
}

std::vector<uint8_t> devicetree_builder::build() const {
  const size_t off_struct = sizeof(fdt_header) + RESERVATION_BLOCK_SIZE;
  const size_t size_struct = structure.size() * 4;
  const size_t off_strings = off_struct + size_struct;
  std::vector<uint8_t> out(off_strings + strings.size(), 0);
  for (size_t i = 0; i < structure.size(); i++)
    put_be32(out, off_struct + 4 * i, structure[i]);
  std::memcpy(out.data() + off_strings, strings.data(), strings.size());

  put_be32(out, offsetof(fdt_header, magic), header.magic.value_or(FDT_MAGIC));
  put_be32(out, offsetof(fdt_header, totalsize), header.totalsize.value_or(static_cast<uint32_t>(out.size())));
  put_be32(out, offsetof(fdt_header, off_dt_struct), header.off_dt_struct.value_or(static_cast<uint32_t>(off_struct)));
  put_be32(out, offsetof(fdt_header, off_dt_strings),
           header.off_dt_strings.value_or(static_cast<uint32_t>(off_strings)));
  put_be32(out, offsetof(fdt_header, off_mem_rsvmap), static_cast<uint32_t>(sizeof(fdt_header)));
  put_be32(out, offsetof(fdt_header, version), 17);
  put_be32(out, offsetof(fdt_header, last_comp_version), 16);
  put_be32(out, offsetof(fdt_header, size_dt_strings),
           header.size_dt_strings.value_or(static_cast<uint32_t>(strings.size())));
  put_be32(out, offsetof(fdt_header, size_dt_struct),
           header.size_dt_struct.value_or(static_cast<uint32_t>(size_struct)));
  return out;
}

devicetree_builder devicetree_default(std::string_view compatible) {
  devicetree_builder b;
  b.begin_node("").prop("model", std::string_view{"Acme Board A", 13}).prop("compatible", compatible);
  b.begin_node("cpus").prop("compatible", std::string_view{"acme,cpus", 10}).end_node();
  b.end_node().word(FDT_END);
  return b;
}

std::span<uint8_t> devicetree_place(std::vector<uint8_t>& storage, std::span<const uint8_t> blob, size_t misalign) {
  storage.assign(blob.size() + 16 + misalign, 0);
  auto base = reinterpret_cast<uintptr_t>(storage.data());
  size_t start = (16 - base % 16) % 16 + misalign;
  std::memcpy(storage.data() + start, blob.data(), blob.size());
  return {storage.data() + start, blob.size()};
}
