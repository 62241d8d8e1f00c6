#pragma once
// Device paths as bytes: nodes in order, then end() appends the end-of-path node. A test
// changes only what it tests (a bad Length, a missing end, an unaligned start).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/efi/device-path.h"

struct device_path_builder {
  std::vector<uint8_t> bytes;

  device_path_builder& node(uint8_t type, uint8_t subtype, std::span<const uint8_t> data = {});
  // A node whose Length field says `length`, whatever the data is.
  device_path_builder& node_with_length(uint8_t type, uint8_t subtype, uint16_t length,
                                        std::span<const uint8_t> data = {});
  device_path_builder& pci(uint8_t device, uint8_t function);
  device_path_builder& file(std::u16string_view name);  // the name and its NUL
  device_path_builder& uri(std::string_view url);       // the bytes, no NUL
  device_path_builder& instance_end();
  std::vector<uint8_t> end();
};

// The path that `bytes` holds, starting at `offset`.
inline const efi_device_path_protocol* as_device_path(const std::vector<uint8_t>& bytes, size_t offset = 0) {
  return reinterpret_cast<const efi_device_path_protocol*>(bytes.data() + offset);
}
