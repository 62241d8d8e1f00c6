// The acceptance dispatcher, the table of unaccepted memory on the decompressor road, and its
// bitmap.

#include "kernel/decompressor/memory-acceptance.h"

#include "kernel/decompressor/acpi.h"
#include "kernel/decompressor/console.h"
#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/format.h"
#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/snp-acceptance.h"
#include "kernel/decompressor/tdx-guest.h"

namespace {

bool bit(const uint8_t* bitmap, uint64_t n) {
  return (bitmap[n / 8] >> (n % 8)) & 1;
}

uint64_t next_with(const uint8_t* bitmap, uint64_t limit, uint64_t from, bool value) {
  uint8_t skip = value ? 0x00 : 0xff;  // a byte with nothing to find
  uint64_t n = from;
  while (n < limit) {
    if (n % 8 == 0 && limit - n >= 8 && bitmap[n / 8] == skip) {
      n += 8;
      continue;
    }
    if (bit(bitmap, n) == value)
      return n;
    n++;
  }
  return limit;
}

void set_bits(uint8_t* bitmap, uint64_t first, uint64_t count, bool value) {
  for (uint64_t n = first; n < first + count; n++) {
    if (n % 8 == 0 && first + count - n >= 8) {
      bitmap[n / 8] = value ? 0xff : 0x00;
      n += 7;
      continue;
    }
    auto mask = static_cast<uint8_t>(1u << (n % 8));
    bitmap[n / 8] = static_cast<uint8_t>(value ? bitmap[n / 8] | mask : bitmap[n / 8] & ~mask);
  }
}

}  // namespace

unaccepted_table_check check_unaccepted_table(const unaccepted_memory_table* table) {
  if (table->version != UNACCEPTED_TABLE_VERSION)
    return unaccepted_table_check::wrong_version;
  uint64_t unit = table->unit_size;
  if (unit == 0 || (unit & (unit - 1)) != 0 || table->phys_base % unit != 0)
    return unaccepted_table_check::bad_geometry;
  // size × 8 × unit, and the base above it, within 64 bits.
  uint64_t coverage = 0;
  if (__builtin_mul_overflow(table->size, uint64_t{8}, &coverage) || __builtin_mul_overflow(coverage, unit, &coverage))
    return unaccepted_table_check::bad_geometry;
  uint64_t end = 0;
  if (__builtin_add_overflow(table->phys_base, coverage, &end))
    return unaccepted_table_check::bad_geometry;
  return unaccepted_table_check::usable;
}

uint64_t unaccepted_table_coverage(const unaccepted_memory_table* table) {
  return table->size * 8 * table->unit_size;
}

void accept_physical_range(uint64_t start, uint64_t end) {
  memory_acceptance_state& state = decompressor_state.memory_acceptance;
  if (!state.tdx_checked) {
    state.tdx = cpuid_reports_trust_domain();
    state.tdx_checked = true;
  }
  if (state.tdx) {
    if (!tdx_accept_pages(start, end))
      halt_with_formatted_message("TDX: Failed to accept memory\n");
    return;
  }
  if (snp_accept_range(start, end))
    return;
  halt_with_formatted_message("Cannot accept memory: unknown platform\n");
}

void use_unaccepted_memory_table(unaccepted_memory_table* table) {
  switch (check_unaccepted_table(table)) {
  case unaccepted_table_check::wrong_version:
    halt_with_formatted_message("Unknown version of unaccepted memory table\n");
  case unaccepted_table_check::bad_geometry:
    halt_with_formatted_message("Unusable unaccepted memory table\n");
  case unaccepted_table_check::usable:
    break;
  }
  decompressor_state.memory_acceptance.unaccepted_table_in_use = table;
}

bool find_unaccepted_memory_table() {
  const boot_param_page* page = decompressor_state.active_boot_param_page;
  if (!page || firmware_word_size(page) == FIRMWARE_WORD_NONE)
    return false;
  uint64_t array = 0;
  uint32_t count = 0;
  if (boot_config_tables(page, &array, &count) != 0) {
    print_warning("EFI config table not found.");
    return false;
  }
  uint64_t found = vendor_table_in_list(page, array, count, UNACCEPTED_TABLE_GUID_LOW, UNACCEPTED_TABLE_GUID_HIGH);
  if (found == 0)
    return false;
  use_unaccepted_memory_table(static_cast<unaccepted_memory_table*>(physical_to_pointer(found)));
  return true;
}

void accept_pending_memory(uint64_t start, uint64_t size) {
  unaccepted_memory_table* table = decompressor_state.memory_acceptance.unaccepted_table_in_use;
  if (!table || size == 0)
    return;
  uint64_t base = table->phys_base;
  uint64_t unit = table->unit_size;
  uint64_t end = size > UINT64_MAX - start ? UINT64_MAX : start + size;
  if (end < base)
    return;
  uint64_t coverage = unaccepted_table_coverage(table);
  uint64_t first = ((start > base ? start : base) - base) / unit;
  uint64_t span = end - base < coverage ? end - base : coverage;
  uint64_t limit = span / unit + (span % unit != 0 ? 1 : 0);
  uint64_t from = first;
  while (true) {
    uint64_t r = bitmap_next_set(table->bitmap, limit, from);
    if (r >= limit)
      break;
    uint64_t e = bitmap_next_clear(table->bitmap, limit, r + 1);
    accept_physical_range(base + r * unit, base + e * unit);
    bitmap_clear_run(table->bitmap, r, e - r);
    from = e + 1;
  }
}

void bitmap_set_run(uint8_t* bitmap, uint64_t first, uint64_t count) {
  set_bits(bitmap, first, count, true);
}

void bitmap_clear_run(uint8_t* bitmap, uint64_t first, uint64_t count) {
  set_bits(bitmap, first, count, false);
}

uint64_t bitmap_next_set(const uint8_t* bitmap, uint64_t limit, uint64_t from) {
  return next_with(bitmap, limit, from, true);
}

uint64_t bitmap_next_clear(const uint8_t* bitmap, uint64_t limit, uint64_t from) {
  return next_with(bitmap, limit, from, false);
}
