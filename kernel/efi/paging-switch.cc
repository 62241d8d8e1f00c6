// The EFI road's paging-depth switch: the trampoline prepared early, used at the very end.

#include "kernel/efi/paging-switch.h"

#include "kernel/decompressor/cpu.h"
#include "kernel/decompressor/paging-levels.h"
#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/string-lib.h"
#include "kernel/decompressor/trampoline.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/kernel-protection.h"
#include "kernel/efi/page-allocation.h"
#include "platform/efi/status.h"

namespace {

constexpr uint64_t PAGE_SIZE = 0x1000;
constexpr uint64_t PAGE_MASK = ~(PAGE_SIZE - 1);
constexpr uint64_t BELOW_4G = 0xffffffff;
constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
// The address bits of a table entry. This image refuses encrypted guests, so no encryption bit
// has to be taken out of CR3.
constexpr uint64_t TABLE_ADDRESS_BITS = 0x000fffffffffffff;
// Present, writable, user, accessed, dirty.
constexpr uint64_t TOP_TABLE_ENTRY_FLAGS = 0x67;
constexpr uint8_t NOP = 0x90;

}  // namespace

efi_status efi_setup_5level_paging() {
  if (efi_state.firmware_is_32bit || !cpu_has_la57())
    return EFI_SUCCESS;
  pages_owner pages;
  efi_status s = allocate_pages_below(TRAMPOLINE_AREA_SIZE, BELOW_4G, &pages);
  if (s != EFI_SUCCESS)
    return s;
  uint64_t base = pages.get();
  auto* code = static_cast<uint8_t*>(physical_to_pointer(base));
  boot_memcpy(code, paging_trampoline_template, PAGING_TRAMPOLINE_CODE_SIZE);
  boot_memset(code + PAGING_TRAMPOLINE_CODE_SIZE, NOP, PAGE_SIZE - PAGING_TRAMPOLINE_CODE_SIZE);
  uint32_t target;
  boot_memcpy(&target, code + ljmp_patch_offset, sizeof target);
  target += static_cast<uint32_t>(base);
  boot_memcpy(code + ljmp_patch_offset, &target, sizeof target);
  // The pages become the kernel proper's memory once it runs; they are never freed.
  efi_state.la57_trampoline = pages.release();
  // A firmware that keeps the page non-executable would fault in the switch; one that cannot
  // change it leaves it as it was, which is all that can be done here.
  (void)protect_kernel_range(base, PAGE_SIZE);
  return EFI_SUCCESS;
}

void switch_paging_via_trampoline() {
  bool five_levels = !efi_state.stub_options.no5lvl;
  uint64_t trampoline = efi_state.la57_trampoline;
  if (trampoline == 0 || five_levels == (current_paging_levels() == 5))
    return;
  uint64_t mask = TABLE_ADDRESS_BITS & PAGE_MASK;
  uint64_t current_top = cpu_read_cr3() & mask;
  uint64_t scratch = trampoline + PAGE_SIZE;
  auto* scratch_table = static_cast<uint8_t*>(physical_to_pointer(scratch));
  uint64_t new_top = scratch;
  if (five_levels) {
    boot_memset(scratch_table, 0, PAGE_SIZE);
    uint64_t entry = current_top | TOP_TABLE_ENTRY_FLAGS;
    boot_memcpy(scratch_table, &entry, sizeof entry);
  } else {
    uint64_t entry;
    boot_memcpy(&entry, physical_to_pointer(current_top), sizeof entry);
    new_top = entry & mask;
    // CR3 is loaded from 32-bit code.
    if (new_top >= FOUR_GIB) {
      boot_memcpy(scratch_table, physical_to_pointer(new_top), PAGE_SIZE);
      new_top = scratch;
    }
  }
  cpu_disable_interrupts();
  cpu_load_gdt(PAGING_SWITCH_GDT, sizeof PAGING_SWITCH_GDT - 1);
  cpu_run_paging_trampoline(trampoline, new_top);
}
