#pragma once
// SMBIOS as the firmware publishes it: the two entry points found through EFI configuration
// tables, and the head of every structure of the table they name.

#include <cstddef>
#include <cstdint>

#include "platform/efi/types.h"

inline constexpr efi_guid SMBIOS3_TABLE_GUID = {
    0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};
inline constexpr efi_guid SMBIOS_TABLE_GUID = {
    0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// The 64-bit entry point ("_SM3_"). table_max_size bounds the table; it need not be its exact size.
struct smbios3_entry_point {
  char anchor[5];
  uint8_t checksum;
  uint8_t length;
  uint8_t major_version;
  uint8_t minor_version;
  uint8_t docrev;
  uint8_t revision;
  uint8_t reserved;
  uint32_t table_max_size;
  uint64_t table_address;
};
static_assert(offsetof(smbios3_entry_point, length) == 6);
static_assert(offsetof(smbios3_entry_point, table_max_size) == 12);
static_assert(offsetof(smbios3_entry_point, table_address) == 16);
static_assert(sizeof(smbios3_entry_point) == 24);

// The 32-bit entry point ("_SM_"), 31 bytes, so packed.
struct __attribute__((packed)) smbios_entry_point {
  char anchor[4];
  uint8_t checksum;
  uint8_t length;
  uint8_t major_version;
  uint8_t minor_version;
  uint16_t max_structure_size;
  uint8_t revision;
  uint8_t formatted_area[5];
  char intermediate_anchor[5];
  uint8_t intermediate_checksum;
  uint16_t table_length;
  uint32_t table_address;
  uint16_t structure_count;
  uint8_t bcd_revision;
};
static_assert(offsetof(smbios_entry_point, length) == 5);
static_assert(offsetof(smbios_entry_point, table_length) == 22);
static_assert(offsetof(smbios_entry_point, table_address) == 24);
static_assert(sizeof(smbios_entry_point) == 31);

// Largest length bytes the stub accepts for each entry point.
constexpr uint8_t SMBIOS3_ENTRY_POINT_MAX_LENGTH = 24;
constexpr uint8_t SMBIOS_ENTRY_POINT_MAX_LENGTH = 31;

// The head of every structure: `length` bytes of formatted area (this header included), then the
// string set: NUL-terminated strings numbered from 1, ended by an empty one.
struct smbios_header {
  uint8_t type;
  uint8_t length;
  uint16_t handle;
};
static_assert(sizeof(smbios_header) == 4);

constexpr uint8_t SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr uint8_t SMBIOS_TYPE_BASEBOARD_INFORMATION = 2;
constexpr uint8_t SMBIOS_TYPE_OEM_STRINGS = 11;
constexpr uint8_t SMBIOS_TYPE_END_OF_TABLE = 127;

// Offsets of string-number bytes and fields inside the formatted areas the stub reads.
constexpr size_t SMBIOS_TYPE1_MANUFACTURER = 4;
constexpr size_t SMBIOS_TYPE1_PRODUCT_NAME = 5;
constexpr size_t SMBIOS_TYPE1_WAKE_UP_TYPE = 24;
constexpr size_t SMBIOS_TYPE1_SKU_NUMBER = 25;
constexpr size_t SMBIOS_TYPE1_FAMILY = 26;
constexpr size_t SMBIOS_TYPE2_MANUFACTURER = 4;
constexpr size_t SMBIOS_TYPE2_PRODUCT = 5;
constexpr size_t SMBIOS_TYPE11_COUNT = 4;
// The type-11 formatted area is the header and the count byte.
constexpr uint8_t SMBIOS_TYPE11_MIN_LENGTH = 5;
