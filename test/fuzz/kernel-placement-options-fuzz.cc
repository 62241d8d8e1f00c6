// The placement's command-line grammar on arbitrary text: the limit is only ever lowered, at
// most four memmap= ranges are stored (a fifth sets the overflow flag instead), and every range
// stored came with a start of its own.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/placement-limits.h"
#include "test/sim-cpu/kernel-cpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy with one NUL after it: the grammar must not read past the line.
  std::vector<char> line(data, data + size);
  line.push_back(0);

  sim_cpu cpu;  // warnings go to a console with no device behind it
  decompressor_state = {};
  placement = {};
  placement.placement_limit = PLACEMENT_LIMIT_4_LEVELS;
  parse_placement_options(line.data());

  if (placement.placement_limit > PLACEMENT_LIMIT_4_LEVELS || placement.placement_limit == 0)
    __builtin_trap();
  if (placement.memmap_range_count < 0 || placement.memmap_range_count > MEMMAP_RANGE_MAX)
    __builtin_trap();
  if (placement.memmap_overflow && placement.memmap_range_count != MEMMAP_RANGE_MAX)
    __builtin_trap();
  if (placement.gigantic_page_size_set > 1)
    __builtin_trap();
  for (int i = 0; i < AVOIDED_RANGE_COUNT; i++) {
    bool stored = i >= AVOID_MEMMAP_FIRST && i < AVOID_MEMMAP_FIRST + placement.memmap_range_count;
    if (stored != (placement.avoid[i].start != 0) || (!stored && placement.avoid[i].size != 0))
      __builtin_trap();
  }
  placement = {};
  return 0;
}
