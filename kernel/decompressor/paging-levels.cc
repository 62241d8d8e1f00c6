// Paging-depth reads through the CPU seam.

#include "kernel/decompressor/paging-levels.h"

#include <cstdint>

#include "kernel/decompressor/cpu.h"

namespace {

constexpr uint64_t CR4_LA57 = uint64_t{1} << 12;
constexpr uint32_t CPUID_LEAF_FEATURES_7 = 7;
constexpr uint32_t CPUID_7_ECX_LA57 = 1u << 16;

}  // namespace

bool cpu_has_la57() {
  if (cpu_cpuid(0, 0).eax < CPUID_LEAF_FEATURES_7)
    return false;
  return (cpu_cpuid(CPUID_LEAF_FEATURES_7, 0).ecx & CPUID_7_ECX_LA57) != 0;
}

int current_paging_levels() {
  return (cpu_read_cr4() & CR4_LA57) != 0 ? 5 : 4;
}
