// The placed kernel lies in loader memory that firmware may keep non-executable; its code
// ranges must run once the kernel proper is entered.

#include "kernel/efi/kernel-protection.h"

#include "kernel/efi/efi-globals.h"
#include "kernel/efi/memory-map.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/status.h"

namespace {

constexpr uint64_t PAGE_MASK = EFI_PAGE_SIZE - 1;

// Lifts read-only and execute protection from the system memory of [start, end), page by
// GCD descriptor. Failures end the walk, not the boot.
void unprotect_memory_space(uint64_t start, uint64_t end, uint64_t aligned_start, uint64_t aligned_end) {
  uint64_t address = start;
  while (address < end) {
    efi_gcd_memory_space_descriptor d{};
    if (efi_state.dxe_services->GetMemorySpaceDescriptor(address, &d) != EFI_SUCCESS)
      return;
    uint64_t descriptor_end = d.Length > UINT64_MAX - d.BaseAddress ? UINT64_MAX : d.BaseAddress + d.Length;
    // A descriptor that ends at or before the address would keep the walk in place for ever.
    if (descriptor_end <= address)
      return;
    bool system_memory =
        d.GcdMemoryType == EfiGcdMemoryTypeSystemMemory || d.GcdMemoryType == EfiGcdMemoryTypeMoreReliable;
    if (system_memory && (d.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP)) != 0) {
      uint64_t from = d.BaseAddress > aligned_start ? d.BaseAddress : aligned_start;
      uint64_t to = descriptor_end < aligned_end ? descriptor_end : aligned_end;
      efi_status s = efi_state.dxe_services->SetMemorySpaceAttributes(from, to - from, EFI_MEMORY_WB);
      if (s != EFI_SUCCESS) {
        stub_log("\0014WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", from, to, s);
        return;
      }
    }
    address = descriptor_end;
  }
}

}  // namespace

efi_status protect_kernel_range(uint64_t start, uint64_t size) {
  // The protocol refuses a length of 0; an empty range has nothing to make executable.
  if (size == 0)
    return EFI_SUCCESS;
  if (start > UINT64_MAX - size || start + size > UINT64_MAX - PAGE_MASK)
    return EFI_INVALID_PARAMETER;
  uint64_t end = start + size;
  uint64_t aligned_start = start & ~PAGE_MASK;
  uint64_t aligned_end = (end + PAGE_MASK) & ~PAGE_MASK;

  if (efi_state.memory_attribute) {
    efi_status s = efi_state.memory_attribute->SetMemoryAttributes(efi_state.memory_attribute, aligned_start,
                                                                   aligned_end - aligned_start, EFI_MEMORY_RO);
    if (s != EFI_SUCCESS) {
      stub_log("\0014WARNING: Failed to set EFI_MEMORY_RO attribute\n");
      return s;
    }
    s = efi_state.memory_attribute->ClearMemoryAttributes(efi_state.memory_attribute, aligned_start,
                                                          aligned_end - aligned_start, EFI_MEMORY_XP);
    if (s != EFI_SUCCESS) {
      stub_log("\0014WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
      return s;
    }
    return EFI_SUCCESS;
  }
  if (efi_state.dxe_services)
    unprotect_memory_space(start, end, aligned_start, aligned_end);
  return EFI_SUCCESS;
}
