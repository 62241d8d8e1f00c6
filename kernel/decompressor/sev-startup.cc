// The SEV guest's start-up sequence and the steps that join the core to SEV-SNP: the SEV-SNP
// test with its late SVSM discovery, the GHCB page's preparation and the termination for
// rejected features.

#include "kernel/decompressor/console.h"
#include "kernel/decompressor/cpu-sev.h"
#include "kernel/decompressor/cpu.h"
#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/insn-decoder.h"
#include "kernel/decompressor/sev-guest.h"
#include "kernel/decompressor/sev-snp.h"
#include "kernel/decompressor/string-lib.h"

namespace {

// Establishes which SEV features the guest runs with and ends the guest when CPUID, the status
// MSR, the CC blob and the hypervisor disagree on SEV-SNP. setup_sev_guest takes the blob first,
// then reads the status MSR, negotiates the GHCB protocol and sets encryption_mask last.
// snp_in_force does its own test and can find an SVSM that no blob described. prepare_ghcb_page
// relies on it to decide whether the GHCB page must be registered.
constexpr uint32_t CPUID_EXTENDED_MAX = 0x80000000;
constexpr uint32_t CPUID_SEV_LEAF = 0x8000001f;
constexpr uint32_t CPUID_SEV_SUPPORTED = 1u << 1;
constexpr uint32_t CPUID_SVSM_PRESENT = 1u << 28;
constexpr uint32_t CPUID_COHERENCY_ENFORCED = 1u << 31;

bool cpuid_reports_sev() {
  // The SEV leaf means something only if the extended range reaches it.
  if (cpu_cpuid(CPUID_EXTENDED_MAX, 0).eax < CPUID_SEV_LEAF)
    return false;
  return (cpu_cpuid(CPUID_SEV_LEAF, 0).eax & CPUID_SEV_SUPPORTED) != 0;
}

uint64_t pointer_address(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

}  // namespace

bool prepare_ghcb_page() {
  uint64_t page = pointer_address(decompressor_ghcb);
  // The page must be mapped unencrypted before it is cleared, so that the hypervisor sees the
  // zeros; active_ghcb is set only once that has worked.
  if (decrypt_mapping(page) != 0)
    return false;
  boot_memset(decompressor_ghcb, 0, sizeof(decompressor_ghcb));
  active_ghcb = decompressor_ghcb;
  init_attribute_table_pointers();
  if (snp_in_force())
    register_ghcb_page(page);
  return true;
}

bool snp_in_force() {
  // Only a positive answer is remembered; a negative one is tested afresh on the next call.
  if (snp_known)
    return true;
  if ((read_sev_status() & SEV_STATUS_SNP) == 0)
    return false;
  snp_known = true;
  if (svsm_vmpl == 0 && (cpu_cpuid(CPUID_SEV_LEAF, 0).eax & CPUID_SVSM_PRESENT) != 0) {
    uint64_t area = cpu_read_svsm_calling_area_msr();
    // The same alignment rule as a calling area named by the secrets page.
    if ((area & 0xfff) != 0)
      request_termination(SEV_TERM_SET_GUEST, SEV_TERM_SVSM_CALLING_AREA);
    svsm_calling_area = area;
    // The real level is unknown here, but any nonzero value sends validate_page through the SVSM.
    svsm_vmpl = 0xff;
  }
  return true;
}

void terminate_on_rejected_features() {
  uint64_t status = guest_encryption_status;
  uint64_t rejected = rejected_snp_features(status);
  if (rejected == 0)
    return;
  // Without protocol version 2 or a usable GHCB, the plain termination request is all that is
  // left, and it cannot name the rejected features.
  if (ghcb_protocol_version < 2 || (!active_ghcb && !prepare_ghcb_page()))
    request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_SNP_UNSUPPORTED);
  void* ghcb = active_ghcb;
  ghcb_clear_valid_bitmap(ghcb);
  ghcb_set_header(ghcb);
  ghcb_write_field(ghcb, GHCB_SW_EXIT_CODE, SVM_EXIT_TERMINATE);
  // The reason set fills the low four bits and the reason starts at bit 4, so set 1 with reason 3
  // would read 0x31.
  ghcb_write_field(ghcb, GHCB_SW_EXIT_INFO_1,
                   uint64_t{SEV_TERM_SET_GENERAL} | (uint64_t{SEV_TERM_SNP_UNSUPPORTED} << 4));
  ghcb_write_field(ghcb, GHCB_SW_EXIT_INFO_2, rejected);
  cpu_write_ghcb_msr(pointer_address(ghcb));
  cpu_vmgexit();
  // Keeps the guest stopped even if the hypervisor resumes it after the exit.
  sev_halt_for_ever();
}

void setup_sev_guest(boot_param_page* page) {
  // Cleared first, so that a value left by the loader never passes for an accepted blob.
  if (page)
    page->cc_blob_pointer = 0;
  if (!cpuid_reports_sev())
    return;
  snp_cache_evict_needed = (cpu_cpuid(CPUID_SEV_LEAF, 0).ebx & CPUID_COHERENCY_ENFORCED) == 0;
  cc_blob* blob = page ? find_cc_blob(page) : nullptr;
  if (blob) {
    take_cc_blob(blob, page);
    if (!cpuid_reports_sev())
      halt_with_message("SEV-SNP support indicated by CC blob, but not CPUID.");
  }
  guest_encryption_status = cpu_read_msr(SEV_STATUS_MSR);
  if ((guest_encryption_status & SEV_STATUS_SEV) == 0)
    return;
  if ((guest_encryption_status & SEV_STATUS_SEV_ES) && !agree_ghcb_version())
    request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_PROTOCOL);
  if (guest_encryption_status & SEV_STATUS_SNP) {
    if (ghcb_protocol_version < 2)
      request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_SNP_UNSUPPORTED);
    uint64_t features = msr_protocol_exchange(GHCB_MSR_FEATURES_REQUEST);
    // One comparison checks the twelve-bit response code and the SEV-SNP feature bit above it.
    if ((features & 0x1fff) != (GHCB_MSR_FEATURES_RESPONSE | (HV_FEATURE_SNP << 12)))
      request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_SNP_UNSUPPORTED);
    if (svsm_vmpl != 0 && (features & (HV_FEATURE_MULTI_VMPL << 12)) == 0)
      request_termination(SEV_TERM_SET_GUEST, SEV_TERM_NO_MULTI_VMPL);
    // Without the validated table every CPUID answer would be the hypervisor's, which the guest
    // must not trust.
    if (cpuid_table_copy.count == 0)
      request_termination(SEV_TERM_SET_GUEST, SEV_TERM_CPUID_TABLE);
  }
  if (blob && (guest_encryption_status & SEV_STATUS_SNP) == 0)
    halt_with_message("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
  // The low six bits of EBX give the position of the encryption bit; 51 yields the mask
  // 0x8000000000000.
  encryption_mask = uint64_t{1} << (cpu_cpuid(CPUID_SEV_LEAF, 0).ebx & 0x3f);
}
