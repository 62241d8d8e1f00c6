// The SEV status read through the CPU seam.

#include "kernel/decompressor/sev-status.h"

#include "kernel/decompressor/cpu.h"

namespace {

constexpr uint32_t CPUID_EXTENDED_MAX = 0x80000000;
constexpr uint32_t CPUID_SEV_LEAF = 0x8000001f;
constexpr uint32_t CPUID_SEV_SUPPORTED = 1u << 1;

}  // namespace

[[gnu::section(".data.guest_encryption_status")]] uint64_t guest_encryption_status = 0;

uint64_t read_sev_status() {
  // The status MSR exists only where CPUID reports SEV; reading it elsewhere faults.
  if (cpu_cpuid(CPUID_EXTENDED_MAX, 0).eax < CPUID_SEV_LEAF)
    return 0;
  if ((cpu_cpuid(CPUID_SEV_LEAF, 0).eax & CPUID_SEV_SUPPORTED) == 0)
    return 0;
  return cpu_read_msr(SEV_STATUS_MSR);
}
