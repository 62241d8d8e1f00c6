// Confidential-VM detection from CPUID and the AMD SEV status MSR.

#include "src/boot/confidential-vm.h"

#include <cstddef>

#include "src/boot/cpu.h"

namespace {

constexpr uint32_t CPUID_VENDOR = 0;
constexpr uint32_t CPUID_FEATURES = 1;
constexpr uint32_t CPUID_FEATURES_ECX_HYPERVISOR = 1u << 31;
constexpr uint32_t CPUID_TDX_VENDOR = 0x21;
constexpr uint32_t CPUID_EXTENDED_MAX = 0x80000000;
constexpr uint32_t CPUID_AMD_ENCRYPTION = 0x8000001f;
constexpr uint32_t CPUID_AMD_ENCRYPTION_EAX_SEV = 1u << 1;
constexpr uint32_t MSR_AMD_SEV_STATUS = 0xc0010131;
constexpr uint64_t MSR_AMD_SEV_STATUS_ENABLED = 0x7;  // SEV, SEV-ES, SEV-SNP
constexpr uint32_t CPUID_HYPERV_VENDOR = 0x40000000;
constexpr uint32_t CPUID_HYPERV_MAX_LOW = 0x40000005;
constexpr uint32_t CPUID_HYPERV_MAX_HIGH = 0x4000ffff;
constexpr uint32_t CPUID_HYPERV_FEATURES = 0x40000003;
constexpr uint32_t CPUID_HYPERV_FEATURES_EBX_ISOLATION = 1u << 22;
constexpr uint32_t CPUID_HYPERV_FEATURES_EBX_CPU_MANAGEMENT = 1u << 12;
constexpr uint32_t CPUID_HYPERV_ISOLATION_CONFIG = 0x4000000c;
constexpr uint32_t CPUID_HYPERV_ISOLATION_TYPE_MASK = 0xf;

constexpr char VENDOR_AMD[] = "AuthenticAMD";
constexpr char VENDOR_INTEL[] = "GenuineIntel";
constexpr char VENDOR_TDX[] = "IntelTDX    ";
constexpr char VENDOR_HYPERV[] = "Microsoft Hv";

cpuid_regs cpuid(uint32_t leaf) {
  cpuid_regs r{};
  cpu_cpuid(leaf, 0, &r);
  return r;
}

// Vendor strings are 12 bytes from three registers, in an order that differs between leaves.
bool vendor_is(uint32_t first, uint32_t second, uint32_t third, const char (&want)[13]) {
  const uint32_t words[3] = {first, second, third};
  for (size_t i = 0; i < 12; i++)
    if (static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4))) != static_cast<uint8_t>(want[i]))
      return false;
  return true;
}

}  // namespace

bool hyperv_isolation_matches(uint32_t wanted) {
  cpuid_regs vendor = cpuid(CPUID_HYPERV_VENDOR);
  if (vendor.eax < CPUID_HYPERV_MAX_LOW || vendor.eax > CPUID_HYPERV_MAX_HIGH)
    return false;
  if (!vendor_is(vendor.ebx, vendor.ecx, vendor.edx, VENDOR_HYPERV))
    return false;

  // The isolation privilege without CPU management is what an isolated guest is given.
  cpuid_regs features = cpuid(CPUID_HYPERV_FEATURES);
  if (!(features.ebx & CPUID_HYPERV_FEATURES_EBX_ISOLATION) ||
      (features.ebx & CPUID_HYPERV_FEATURES_EBX_CPU_MANAGEMENT))
    return false;

  return (cpuid(CPUID_HYPERV_ISOLATION_CONFIG).ebx & CPUID_HYPERV_ISOLATION_TYPE_MASK) == wanted;
}

bool confidential_vm_detected() {
  if (cpuid(CPUID_VENDOR).eax == 0)
    return false;
  if (!(cpuid(CPUID_FEATURES).ecx & CPUID_FEATURES_ECX_HYPERVISOR))
    return false;

  cpuid_regs vendor = cpuid(CPUID_VENDOR);
  if (vendor_is(vendor.ebx, vendor.edx, vendor.ecx, VENDOR_AMD)) {
    if (cpuid(CPUID_EXTENDED_MAX).eax < CPUID_AMD_ENCRYPTION)
      return false;
    // The status MSR exists only where CPUID promises SEV; its answer is final.
    if (cpuid(CPUID_AMD_ENCRYPTION).eax & CPUID_AMD_ENCRYPTION_EAX_SEV)
      return (cpu_read_msr(MSR_AMD_SEV_STATUS) & MSR_AMD_SEV_STATUS_ENABLED) != 0;
    return hyperv_isolation_matches(HYPERV_ISOLATION_TYPE_SNP);
  }

  if (vendor_is(vendor.ebx, vendor.edx, vendor.ecx, VENDOR_INTEL)) {
    cpuid_regs tdx = cpuid(CPUID_TDX_VENDOR);
    if (vendor_is(tdx.ebx, tdx.edx, tdx.ecx, VENDOR_TDX))
      return true;
    return hyperv_isolation_matches(HYPERV_ISOLATION_TYPE_TDX);
  }

  return false;
}
