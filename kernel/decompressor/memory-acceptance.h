#pragma once
// Memory acceptance in a confidential guest, for both roads: the dispatcher to TDX or SEV-SNP,
// the table of still-unaccepted memory that the kernel proper reads (one bit per unit, set = not
// yet accepted), and its bitmap.

#include <cstdint>

inline constexpr uint32_t UNACCEPTED_TABLE_VERSION = 1;
inline constexpr uint32_t UNACCEPTED_UNIT_SIZE = 0x200000;

struct unaccepted_memory_table {
  uint32_t version;
  uint32_t unit_size;  // bytes covered by one bit
  uint64_t phys_base;  // covered by bit 0
  uint64_t size;       // bitmap bytes
  uint8_t bitmap[];    // bit n is bit n % 8 of byte n / 8
};
static_assert(sizeof(unaccepted_memory_table) == 24);

enum class unaccepted_table_check { usable, wrong_version, bad_geometry };
// Version 1, a unit that is a power of two, a base that is a multiple of it, and a coverage
// (size × 8 units from the base) that fits below 2^64.
unaccepted_table_check check_unaccepted_table(const unaccepted_memory_table* table);
// Bytes covered by the bitmap; only for a usable table.
uint64_t unaccepted_table_coverage(const unaccepted_memory_table* table);

// Accepts [start, end) through TDX or SEV-SNP; every failure halts.
void accept_physical_range(uint64_t start, uint64_t end);

// Decompressor road: checks the firmware's table (halting on one this image cannot read) and
// makes it the table in use.
void use_unaccepted_memory_table(unaccepted_memory_table* table);
// d5d1de3c-105c-44f9-9ea9-bcef98120031 as stored, in two little-endian halves.
inline constexpr uint64_t UNACCEPTED_TABLE_GUID_LOW = 0x44f9105cd5d1de3c;
inline constexpr uint64_t UNACCEPTED_TABLE_GUID_HIGH = 0x31001298efbca99e;
// Decompressor road: the firmware's table among the configuration tables the active page names,
// made the table in use; false without EFI facts in the page or without such a table.
bool find_unaccepted_memory_table();
// Accepts the units of [start, start + size) that the table in use still marks, and clears
// their bits. Without a table, nothing.
void accept_pending_memory(uint64_t start, uint64_t size);

void bitmap_set_run(uint8_t* bitmap, uint64_t first, uint64_t count);
void bitmap_clear_run(uint8_t* bitmap, uint64_t first, uint64_t count);
// The first set (clear) bit in [from, limit), else limit.
uint64_t bitmap_next_set(const uint8_t* bitmap, uint64_t limit, uint64_t from);
uint64_t bitmap_next_clear(const uint8_t* bitmap, uint64_t limit, uint64_t from);
