// SEV as the EFI road sees it: the status when the processor reports SEV at all.

#include "kernel/efi/sev-guest.h"

#include "kernel/decompressor/cpu.h"

namespace {

constexpr uint32_t CPUID_EXTENDED_MAX = 0x80000000;
constexpr uint32_t CPUID_SEV_LEAF = 0x8000001f;
constexpr uint32_t CPUID_SEV_SUPPORTED = 1u << 1;

}  // namespace

uint64_t read_sev_status() {
  // The status MSR exists only where CPUID reports SEV; reading it elsewhere faults.
  if (cpu_cpuid(CPUID_EXTENDED_MAX, 0).eax < CPUID_SEV_LEAF)
    return 0;
  if ((cpu_cpuid(CPUID_SEV_LEAF, 0).eax & CPUID_SEV_SUPPORTED) == 0)
    return 0;
  return cpu_read_msr(SEV_STATUS_MSR);
}

uint64_t rejected_snp_features(uint64_t status) {
  if ((status & SEV_STATUS_SNP) == 0)
    return 0;
  return status & SNP_FEATURES_REJECTED_MASK;
}

void setup_sev_guest(boot_param_page* page) {
  if (page)
    page->cc_blob_pointer = 0;
}
