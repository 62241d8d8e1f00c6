// The unaccepted-memory table as the firmware may hand it over: its check, then, for a table that
// passes, the acceptance of a range through it and the marking of a range into it, in a trust
// domain of the simulated TDX module. The table sits in an allocation of exactly its size, so a
// bitmap access past it is caught.
//
// Input: start (u64), size (u64), then the table: header and bitmap. The range is kept within
// 4 GiB and to whole pages, and tables with units below a page or above 1 GiB only go through
// the check, so that the acceptances stay few and the module never refuses one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/memory-acceptance.h"
#include "kernel/efi/unaccepted-memory.h"
#include "test/sim-cpu/kernel-cpu.h"
#include "test/sim-cpu/tdx-module.h"

namespace {

constexpr size_t RANGE = 16;
constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t GIB = 0x40000000;

uint64_t read_u64(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < RANGE + sizeof(unaccepted_memory_table))
    return 0;
  unaccepted_memory_table header;
  std::memcpy(&header, data + RANGE, sizeof header);
  unaccepted_table_check check = check_unaccepted_table(&header);
  if (check != unaccepted_table_check::usable)
    return 0;
  if (unaccepted_table_coverage(&header) / header.unit_size / 8 != header.size)
    std::abort();  // the coverage must not have wrapped
  size_t bitmap_available = size - RANGE - sizeof header;
  if (header.size > bitmap_available || header.unit_size < PAGE || header.unit_size > GIB)
    return 0;

  size_t table_bytes = sizeof header + static_cast<size_t>(header.size);
  auto* table = static_cast<unaccepted_memory_table*>(std::malloc(table_bytes));
  std::memcpy(table, data + RANGE, table_bytes);

  sim_cpu cpu;
  make_trust_domain(cpu);
  sim_tdx_module module;
  module.track_pages = false;
  decompressor_state = {};
  use_unaccepted_memory_table(table);

  uint64_t start = read_u64(data) & ~(PAGE - 1);
  uint64_t length = read_u64(data + 8) & (4 * GIB - PAGE);
  accept_pending_memory(start, length);
  for (const sim_tdx_acceptance& a : module.acceptances)
    if (!a.accepted)
      std::abort();
  // Every unit the range touches inside the coverage is accepted now.
  uint64_t base = table->phys_base;
  uint64_t end = length > UINT64_MAX - start ? UINT64_MAX : start + length;
  if (length != 0 && end > base) {
    uint64_t coverage = unaccepted_table_coverage(table);
    uint64_t first = ((start > base ? start : base) - base) / table->unit_size;
    uint64_t span = end - base < coverage ? end - base : coverage;
    uint64_t limit = (span + table->unit_size - 1) / table->unit_size;
    if (bitmap_next_set(table->bitmap, limit, first) != limit)
      std::abort();
  }

  if (end != UINT64_MAX)
    note_unaccepted_range(start, end & ~(PAGE - 1));
  for (const sim_tdx_acceptance& a : module.acceptances)
    if (!a.accepted)
      std::abort();

  decompressor_state = {};
  std::free(table);
  return 0;
}
