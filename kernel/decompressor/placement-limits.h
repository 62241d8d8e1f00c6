#pragma once
// The state of the kernel's randomised placement and the command-line options that limit it:
// "memmap=" ranges and limits, "mem=" and the 1 GiB pages that "hugepagesz=" and "hugepages="
// set aside.

#include <cstdint>

struct phys_region {
  uint64_t start;
  uint64_t size;
};
struct avoided_range {
  uint64_t start;
  uint64_t size;
};
struct slot_run {
  uint64_t start;
  uint64_t count;  // 2 MiB slots from start
};

inline constexpr int AVOIDED_RANGE_COUNT = 8;
inline constexpr int AVOID_IMAGE = 0;
inline constexpr int AVOID_INITRD = 1;
inline constexpr int AVOID_CMDLINE = 2;
inline constexpr int AVOID_BOOT_PAGE = 3;
inline constexpr int AVOID_MEMMAP_FIRST = 4;
inline constexpr int MEMMAP_RANGE_MAX = 4;
inline constexpr uint32_t SLOT_RUN_MAX = 100;

inline constexpr uint64_t PLACEMENT_SLOT_SIZE = 0x200000;
inline constexpr uint64_t GIGANTIC_PAGE_SIZE = 0x40000000;
inline constexpr uint64_t PLACEMENT_LIMIT_4_LEVELS = uint64_t{1} << 46;
inline constexpr uint64_t PLACEMENT_LIMIT_5_LEVELS = uint64_t{1} << 52;

// What one call of pick_kernel_placement works with. Zero at start (zero-initialised data,
// written only after the self-copy); tests reset it with one assignment.
struct placement_state {
  avoided_range avoid[AVOIDED_RANGE_COUNT];  // image, initrd, command line, page, memmap= ranges
  uint64_t placement_limit;                  // highest end address allowed
  int memmap_range_count;                    // memmap= ranges stored from avoid[4]
  uint8_t memmap_overflow;                   // a fifth memmap= range was still to be stored
  uint8_t gigantic_page_size_set;            // "hugepagesz" named 1 GiB
  uint64_t gigantic_pages_wanted;            // 1 GiB pages to set aside; consumed region by region
  slot_run slots[SLOT_RUN_MAX];
  uint32_t slot_run_count;
  uint64_t slot_total;
  // Memory that cannot be unplugged; with a count of 0 every region is scanned whole.
  const phys_region* immovable_ranges;
  int immovable_count;
};
extern placement_state placement;

// The memmap=, mem=, hugepagesz= and hugepages= options of a writable command line (leading
// blanks already skipped) into placement: the limit (only ever lowered), the memmap= ranges,
// the overflow flag and the gigantic pages. Stops at "--" and at a "mem" size of 0.
void parse_placement_options(char* cmdline);
