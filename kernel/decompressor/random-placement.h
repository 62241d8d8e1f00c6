#pragma once
// Randomised placement of the kernel proper (KASLR): the CPU feature record, the boot-time random
// value both roads use, the command-line limits, the ranges the kernel must not overlap, the
// walk of usable memory into 2 MiB slots and the physical and virtual choice.

#include <cstddef>
#include <cstdint>

#include "kernel/decompressor/cpu.h"
#include "kernel/decompressor/placement-limits.h"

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
inline constexpr int RDRAND_ATTEMPTS = 10;
// The timer's read-back repeats while it reports a count not yet loaded; a timer that never
// loads one costs this many reads, and the last count is taken.
inline constexpr int PIT_READ_ATTEMPTS = 1000;

// ---- Placement (its state and option grammar: placement-limits.h) --------------------------

// The kernel's virtual mapping area is 1 GiB; its first 16 MiB are never used.
inline constexpr uint64_t VIRTUAL_PLACEMENT_BASE = 0x1000000;
inline constexpr uint64_t VIRTUAL_PLACEMENT_SPAN = 0x3f000000;
inline constexpr uint64_t PLACEMENT_MINIMUM_CAP = 0x20000000;  // 512 MiB
// The extra-data chain comes from the loader: a loop in it, or a chain longer than any loader
// builds, ends the walk here.
inline constexpr int EXTRA_DATA_WALK_MAX = 256;

// Chooses the kernel's placement: *output (in: the default physical address) becomes a random
// 2 MiB-aligned address of usable memory that overlaps nothing the boot still needs, or stays;
// *virtual_offset (the caller preloads 16 MiB) becomes a random 2 MiB-aligned offset inside the
// 1 GiB mapping so that output_size (a 2 MiB multiple) still fits. input is the compressed
// payload's address, input_size its length. "nokaslr" (or no command line) leaves both.
void pick_kernel_placement(uint64_t input, uint64_t input_size, uint64_t* output, uint64_t output_size,
                           uint64_t* virtual_offset);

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
