#pragma once
// Randomised placement of the kernel proper (KASLR): the CPU feature record, the boot-time random
// value both roads use, the command-line limits, the ranges the kernel must not overlap, the
// walk of usable memory into 2 MiB slots and the physical and virtual choice.

#include <cstddef>
#include <cstdint>

#include "kernel/decompressor/cpu.h"

// ---- CPU features ---------------------------------------------------------------------------

inline constexpr int CPU_FEATURE_WORD_COUNT = 20;
// Feature n is bit n % 32 of word n / 32.
inline constexpr int CPU_FEATURE_FPU = 0;
inline constexpr int CPU_FEATURE_TSC = 4;
inline constexpr int CPU_FEATURE_RDRAND = 158;

struct cpu_feature_words {
  uint32_t vendor[3];  // EBX, EDX, ECX of leaf 0
  int level;           // the base family
  int family;          // the base family
  int model;           // with the extended model from family 6 on
  // 0 = leaf 1 EDX, 1 = leaf 0x80000001 EDX, 4 = leaf 1 ECX, 6 = leaf 0x80000001 ECX,
  // 16 = leaf 7 (subleaf 0) ECX; the others stay 0.
  uint32_t words[CPU_FEATURE_WORD_COUNT];
  uint8_t probed;
};
// Zero until probe_cpu_features() fills it; kept for the rest of the boot.
extern cpu_feature_words cpu_features;

// Fills cpu_features from the FPU probe and CPUID.
void probe_cpu_features();
// Probes first when the record is not filled yet.
bool cpu_feature_present(int n);
cpuid_result cpuid_query(uint32_t leaf, uint32_t subleaf);

// A 64-bit value mixed from a build text, the active boot parameter page, RDRAND, the time-stamp
// counter and, without either, the i8254 timer. The label ("Physical", "Virtual") names the
// caller's use and changes nothing.
uint64_t boot_random_u64(const char* label);

// ---- Placement ------------------------------------------------------------------------------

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
// The kernel's virtual mapping area is 1 GiB; its first 16 MiB are never used.
inline constexpr uint64_t VIRTUAL_PLACEMENT_BASE = 0x1000000;
inline constexpr uint64_t VIRTUAL_PLACEMENT_SPAN = 0x3f000000;

// What one call of pick_kernel_placement works with. Zero at start (zero-initialised data);
// tests reset it with one assignment.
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

// Chooses the kernel's placement: *output (in: the default physical address) becomes a random
// 2 MiB-aligned address of usable memory that overlaps nothing the boot still needs, or stays;
// *virtual_offset (the caller preloads 16 MiB) becomes a random 2 MiB-aligned offset inside the
// 1 GiB mapping so that output_size (a 2 MiB multiple) still fits. input is the compressed
// payload's address, input_size its length. "nokaslr" (or no command line) leaves both.
void pick_kernel_placement(uint64_t input, uint64_t input_size, uint64_t* output, uint64_t output_size,
                           uint64_t* virtual_offset);

// The memmap=, mem=, hugepagesz= and hugepages= options of a writable copy of the command line
// into placement (limit, memmap= ranges, overflow, gigantic pages). Stops at "--".
void parse_placement_options(char* cmdline);

// Scans region for slots, or only its parts inside immovable memory when there is any. True when
// the slot table is full.
bool clip_region_to_immovable(phys_region region, uint64_t minimum, uint64_t image_size);
// Stores the parts of [start, start + size) between minimum and placement_limit that avoid every
// avoided range, extra-data node and indirect block, as slot runs.
void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size);
// One free region as a slot run, less the 1 GiB pages still wanted.
void add_slot_run(phys_region region, uint64_t image_size);
// The slot_index-th slot of the table (slot_index < slot_total), 0 when there is none.
uint64_t slot_address(uint64_t slot_index);
// Feeds the page's placement regions into the slot table: the first type-10 extra-data record,
// else the EFI memory map named by the page, else its e820 table.
void collect_placement_regions(uint64_t minimum, uint64_t image_size);
