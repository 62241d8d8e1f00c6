// The unaccepted-memory table on the EFI road.

#include "kernel/efi/unaccepted-memory.h"

#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/memory-acceptance.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/status.h"

namespace {

// Keeps one bitmap bit per unit of memory left for later acceptance, and accepts at once whatever
// the bitmap cannot express. The installing step stores a table pointer in decompressor_state: the
// firmware's table once it passes the check, or a fresh one sized from the memory map. The marking
// step reads that pointer, so it must run second; while the pointer is null, ranges are accepted
// immediately and no bit is set.
constexpr uint64_t EFI_PAGE = 4096;

// Masks the low bits, so unit must be a power of two: with 0x200000, 0x2fffff becomes 0x200000.
uint64_t round_down(uint64_t value, uint64_t unit) {
  return value & ~(unit - 1);
}

uint64_t round_up(uint64_t value, uint64_t unit) {
  return round_down(value + unit - 1, unit);
}

efi_status adopt_firmware_table(unaccepted_memory_table* table) {
  switch (check_unaccepted_table(table)) {
  case unaccepted_table_check::wrong_version:
    stub_log("\0013ERROR: Unknown version of unaccepted memory table\n");
    return EFI_UNSUPPORTED;
  case unaccepted_table_check::bad_geometry:
    stub_log("\0013ERROR: Unusable unaccepted memory table\n");
    return EFI_UNSUPPORTED;
  case unaccepted_table_check::usable:
    break;
  }
  decompressor_state.memory_acceptance.unaccepted_table_in_use = table;
  return EFI_SUCCESS;
}

}  // namespace

efi_status install_unaccepted_table(uint64_t descriptor_count, const memory_map_record* map) {
  if (void* existing = firmware_config_table(UNACCEPTED_MEMORY_TABLE_GUID))
    return adopt_firmware_table(static_cast<unaccepted_memory_table*>(existing));

  memory_map_view view = memory_map_view_of(map);
  uint64_t count = descriptor_count < view.count() ? descriptor_count : view.count();
  // These starting values keep low above high when no descriptor qualifies, which the test after
  // the loop takes as nothing to install.
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  for (uint64_t i = 0; i < count; i++) {
    const efi_memory_descriptor& d = view.at(i);
    if (d.Type != EfiUnacceptedMemoryType)
      continue;
    uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE;
    // A descriptor that wraps around cannot be described; the e820 conversion refuses it.
    if (d.NumberOfPages > UINT64_MAX / EFI_PAGE || end < d.PhysicalStart)
      continue;
    low = d.PhysicalStart < low ? d.PhysicalStart : low;
    high = end > high ? end : high;
  }
  if (low >= high)
    return EFI_SUCCESS;

  uint64_t base = round_down(low, UNACCEPTED_UNIT_SIZE);
  uint64_t span = high - base;
  uint64_t unit_bytes = uint64_t{UNACCEPTED_UNIT_SIZE} * 8;  // covered by one bitmap byte
  // A partly covered last byte still counts. With 2 MiB units, low 0x300000 and high 0x2300000
  // give base 0x200000 and a span of 33 MiB; at 16 MiB per byte that is 3 bytes.
  uint64_t bitmap_bytes = span / unit_bytes + (span % unit_bytes != 0 ? 1 : 0);

  void* block = nullptr;
  efi_status s = efi_allocate_pool(EfiACPIReclaimMemory, sizeof(unaccepted_memory_table) + bitmap_bytes, &block);
  if (s != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to allocate unaccepted memory config table\n");
    return s;
  }
  auto* table = static_cast<unaccepted_memory_table*>(block);
  table->version = UNACCEPTED_TABLE_VERSION;
  table->unit_size = UNACCEPTED_UNIT_SIZE;
  table->phys_base = base;
  table->size = bitmap_bytes;
  // Pool memory comes uncleared, and a stray set bit would mark a unit nobody reported.
  for (uint64_t i = 0; i < bitmap_bytes; i++)
    table->bitmap[i] = 0;

  s = efi_install_configuration_table(UNACCEPTED_MEMORY_TABLE_GUID, table);
  if (s != EFI_SUCCESS) {
    efi_free_pool(table);
    stub_log("\0013ERROR: Failed to install unaccepted memory config table!\n");
    return s;
  }
  decompressor_state.memory_acceptance.unaccepted_table_in_use = table;
  return EFI_SUCCESS;
}

void note_unaccepted_range(uint64_t start, uint64_t end) {
  unaccepted_memory_table* table = decompressor_state.memory_acceptance.unaccepted_table_in_use;
  if (start >= end)
    return;
  if (!table) {
    accept_physical_range(start, end);
    return;
  }
  uint64_t unit = table->unit_size;
  // From two units up, trimming both ends leaves at least one whole unit. A shorter range may hold
  // none: 0x80000 to 0x180000 would round its start up to 0x200000, past its own end.
  if (end - start < 2 * unit) {
    accept_physical_range(start, end);
    return;
  }
  if (start % unit != 0) {
    uint64_t aligned = round_up(start, unit);
    accept_physical_range(start, aligned);
    start = aligned;
  }
  if (end % unit != 0) {
    uint64_t aligned = round_down(end, unit);
    accept_physical_range(aligned, end);
    end = aligned;
  }
  uint64_t base = table->phys_base;
  // Memory below the table has no bit, and start - base would wrap. A range ending exactly at base
  // falls through to the empty test below.
  if (start < base) {
    uint64_t below = end < base ? end : base;
    accept_physical_range(start, below);
    start = base;
    if (end < base)
      return;
  }
  uint64_t limit = base + unaccepted_table_coverage(table);
  if (end > limit) {
    // A range wholly above the coverage is accepted from its own start, not from limit; end then
    // drops to limit and the range counts as empty.
    uint64_t above = start > limit ? start : limit;
    accept_physical_range(above, end);
    end = limit;
  }
  if (start >= end)
    return;
  bitmap_set_run(table->bitmap, (start - base) / unit, (end - start) / unit);
}
