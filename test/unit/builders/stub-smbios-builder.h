#pragma once
// SMBIOS structure tables and entry points as bytes. A structure's formatted area may have any
// length and its length byte may lie; string sets are written as given (two NULs when empty).
// install_smbios() puts a table and its entry point where the stub finds them.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "test/fake-firmware/config-tables.h"

struct smbios_builder {
  std::vector<uint8_t> bytes;
  uint16_t next_handle = 0;

  // The 4-byte header (length byte 4 + formatted.size()), formatted, then the string set.
  smbios_builder& structure(uint8_t type, std::span<const uint8_t> formatted = {},
                            std::initializer_list<std::string_view> strings = {});
  // As structure(), with a length byte that says `length` whatever formatted holds.
  smbios_builder& structure_with_length(uint8_t type, uint8_t length, std::span<const uint8_t> formatted,
                                        std::initializer_list<std::string_view> strings);
  // Type 11: the count byte, then the strings.
  smbios_builder& oem_strings(std::initializer_list<std::string_view> strings);
  // Type 1 with a formatted area of `length` bytes; strings 1 to 4 are the manufacturer, product
  // name, SKU number and family.
  smbios_builder& system_information(std::initializer_list<std::string_view> strings, uint8_t length = 27);
  smbios_builder& end_of_table();
  smbios_builder& raw(std::span<const uint8_t> data);
};

enum class smbios_entry { bits64, bits32 };

// Entry points naming a table; the length byte defaults to the standard size.
std::vector<uint8_t> smbios3_entry_point_bytes(uint64_t table_address, uint32_t table_size, uint8_t length = 24);
std::vector<uint8_t> smbios_entry_point_bytes(uint32_t table_address, uint16_t table_size, uint8_t length = 31);

// Places the table so its last byte is followed by an unmapped page, and adds the entry point of
// `kind` naming it (below 4 GiB for the 32-bit one). Returns the placed table.
const uint8_t* install_smbios(fake_config_tables& tables, std::span<const uint8_t> table, smbios_entry kind);
