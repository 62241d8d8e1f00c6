#pragma once
// What the decompressor road learns about the firmware from the boot parameter page (the EFI
// loader signature, the system table and its configuration tables), the ACPI root pointer for
// the kernel proper and the memory the firmware's affinity table names as not hot-pluggable.

#include <cstdint>

#include "kernel/decompressor/placement-limits.h"
#include "platform/boot-params.h"

// 0 for 64-bit EFI firmware ("EL64"), 1 for 32-bit ("EL32"), 2 without EFI.
inline constexpr int FIRMWARE_WORD_64 = 0;
inline constexpr int FIRMWARE_WORD_32 = 1;
inline constexpr int FIRMWARE_WORD_NONE = 2;
int firmware_word_size(const boot_param_page* page);
// The page's system table address, both halves.
uint64_t boot_system_table(const boot_param_page* page);
// The configuration-table array and its entry count: 0, or -22 for a null out-pointer, no
// system table or no EFI signature. On 64-bit firmware a loader's firmware-tables record may
// name another array; the count is the system table's either way.
int boot_config_tables(const boot_param_page* page, uint64_t* out_array, uint32_t* out_count);
// The address in the first entry whose GUID is the 16 bytes of guid_low then guid_high (both
// little-endian); 0 when none matches.
uint64_t vendor_table_in_list(const boot_param_page* page, uint64_t array, uint32_t count, uint64_t guid_low,
                              uint64_t guid_high);

// 8868e871-e4f1-11d3-bc22-0080c73c8881 and eb9d2d30-2d88-11d3-9a16-0090273fc14d as stored.
inline constexpr uint64_t ACPI_20_TABLE_GUID_LOW = 0x11d3e4f18868e871;
inline constexpr uint64_t ACPI_20_TABLE_GUID_HIGH = 0x81883cc7800022bc;
inline constexpr uint64_t ACPI_10_TABLE_GUID_LOW = 0x11d32d88eb9d2d30;
inline constexpr uint64_t ACPI_10_TABLE_GUID_HIGH = 0x4dc13f279000169a;

// The root system description pointer: the page's own when a loader set one, else the EFI
// configuration table's, else the one found in the BIOS areas; 0 when there is none. Reads the
// active page. Halts when the page claims EFI but names no system table or no table array.
uint64_t locate_acpi_root();

// The BIOS areas searched for the pointer.
inline constexpr uint64_t BIOS_EBDA_SEGMENT_ADDRESS = 0x40e;
inline constexpr uint16_t BIOS_EBDA_SEGMENT_MIN = 0x40;  // at or below: no extended data area
inline constexpr uint64_t BIOS_EBDA_SCAN_BYTES = 0x400;
inline constexpr uint64_t BIOS_ROM_SCAN_START = 0xe0000;
inline constexpr uint64_t BIOS_ROM_SCAN_END = 0x100000;
// True when the bytes at address are a root pointer: the signature, the 20-byte checksum and,
// from revision 2 on, the 36-byte one.
bool acpi_root_pointer_valid(uint64_t address);

// Root tables longer than this are refused: real ones list a few dozen tables, and a length
// read from memory must not send the walk across the address space.
inline constexpr uint32_t ACPI_ROOT_TABLE_LENGTH_MAX = 0x10000;
inline constexpr int IMMOVABLE_RANGE_MAX = 2048;
// Filled from index 0 by count_immovable_ranges.
extern phys_region immovable_ranges[IMMOVABLE_RANGE_MAX];
// The memory ranges of the affinity table that are not hot-pluggable, into immovable_ranges:
// their number, 0 when there are none or when anything on the way is missing or refused (then
// placement is not restricted). "acpi=off" gives 0, "acpi=rsdt" takes the RSDT, and a valid
// "acpi_rsdp=" pointer replaces the page's for this walk only.
int count_immovable_ranges();
