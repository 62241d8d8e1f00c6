#include "test/unit/builders/stub-smbios-builder.h"

#include <cstdlib>
#include <cstring>

#include "platform/smbios.h"

namespace {

template <typename T>
void put(std::vector<uint8_t>& out, size_t offset, T value) {
  std::memcpy(out.data() + offset, &value, sizeof(value));
}

}  // namespace

smbios_builder& smbios_builder::structure_with_length(uint8_t type, uint8_t length, std::span<const uint8_t> formatted,
                                                      std::initializer_list<std::string_view> strings) {
  uint16_t handle = next_handle++;
  bytes.push_back(type);
  bytes.push_back(length);
  bytes.push_back(static_cast<uint8_t>(handle & 0xff));
  bytes.push_back(static_cast<uint8_t>(handle >> 8));
  bytes.insert(bytes.end(), formatted.begin(), formatted.end());
  for (std::string_view s : strings) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  }
  if (strings.size() == 0)
    bytes.push_back(0);
  bytes.push_back(0);
  return *this;
}

smbios_builder& smbios_builder::structure(uint8_t type, std::span<const uint8_t> formatted,
                                          std::initializer_list<std::string_view> strings) {
  return structure_with_length(type, static_cast<uint8_t>(sizeof(smbios_header) + formatted.size()), formatted,
                               strings);
}

smbios_builder& smbios_builder::oem_strings(std::initializer_list<std::string_view> strings) {
  const uint8_t count[] = {static_cast<uint8_t>(strings.size())};
  return structure(SMBIOS_TYPE_OEM_STRINGS, count, strings);
}

smbios_builder& smbios_builder::system_information(std::initializer_list<std::string_view> strings, uint8_t length) {
  std::vector<uint8_t> formatted(length > sizeof(smbios_header) ? length - sizeof(smbios_header) : 0, 0);
  const size_t fields[] = {SMBIOS_TYPE1_MANUFACTURER, SMBIOS_TYPE1_PRODUCT_NAME, SMBIOS_TYPE1_SKU_NUMBER,
                           SMBIOS_TYPE1_FAMILY};
  for (size_t i = 0; i < strings.size() && i < 4; i++)
    if (fields[i] < length)
      formatted[fields[i] - sizeof(smbios_header)] = static_cast<uint8_t>(i + 1);
  return structure(SMBIOS_TYPE_SYSTEM_INFORMATION, formatted, strings);
}

smbios_builder& smbios_builder::end_of_table() {
  return structure(SMBIOS_TYPE_END_OF_TABLE);
}

smbios_builder& smbios_builder::raw(std::span<const uint8_t> data) {
  bytes.insert(bytes.end(), data.begin(), data.end());
  return *this;
}

std::vector<uint8_t> smbios3_entry_point_bytes(uint64_t table_address, uint32_t table_size, uint8_t length) {
  std::vector<uint8_t> ep(sizeof(smbios3_entry_point), 0);
  std::memcpy(ep.data(), "_SM3_", 5);
  ep[offsetof(smbios3_entry_point, length)] = length;
  ep[offsetof(smbios3_entry_point, major_version)] = 3;
  put(ep, offsetof(smbios3_entry_point, table_max_size), table_size);
  put(ep, offsetof(smbios3_entry_point, table_address), table_address);
  return ep;
}

std::vector<uint8_t> smbios_entry_point_bytes(uint32_t table_address, uint16_t table_size, uint8_t length) {
  std::vector<uint8_t> ep(sizeof(smbios_entry_point), 0);
  std::memcpy(ep.data(), "_SM_", 4);
  ep[offsetof(smbios_entry_point, length)] = length;
  ep[offsetof(smbios_entry_point, major_version)] = 2;
  ep[offsetof(smbios_entry_point, minor_version)] = 8;
  std::memcpy(ep.data() + offsetof(smbios_entry_point, intermediate_anchor), "_DMI_", 5);
  put(ep, offsetof(smbios_entry_point, table_length), table_size);
  put(ep, offsetof(smbios_entry_point, table_address), table_address);
  return ep;
}

const uint8_t* install_smbios(fake_config_tables& tables, std::span<const uint8_t> table, smbios_entry kind) {
  bool low = kind == smbios_entry::bits32;
  auto* placed = static_cast<const uint8_t*>(tables.place(table, low));
  uint64_t address = reinterpret_cast<uintptr_t>(placed);
  if (low) {
    if (address > UINT32_MAX || table.size() > UINT16_MAX)
      std::abort();
    auto ep = smbios_entry_point_bytes(static_cast<uint32_t>(address), static_cast<uint16_t>(table.size()));
    tables.add(SMBIOS_TABLE_GUID, tables.place(ep));
  } else {
    auto ep = smbios3_entry_point_bytes(address, static_cast<uint32_t>(table.size()));
    tables.add(SMBIOS3_TABLE_GUID, tables.place(ep));
  }
  return placed;
}
