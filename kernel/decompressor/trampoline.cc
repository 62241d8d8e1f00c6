// The paging-depth switch through a low-memory trampoline, and the template both roads copy.

#include "kernel/decompressor/trampoline.h"

#include "kernel/decompressor/cmdline.h"
#include "kernel/decompressor/cpu.h"
#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/paging-levels.h"
#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/string-lib.h"

// The template. In 64-bit mode it saves the registers whose upper halves compatibility mode does
// not keep, and the stack pointer's high half, then far-returns into its 32-bit part. There,
// with paging off, it loads CR3, makes sure EFER.LME is set, toggles CR4.LA57 and turns paging
// on again; the far jump back into 64-bit mode is the last instruction, so that its target
// field sits at a fixed offset the copier patches. The 32-bit part touches no memory and no
// stack (the stack may lie above 4 GiB, the data segments may be null); interrupts are off from
// the start, since no handler could run in between.
asm(R"(
  .section .rodata.paging_trampoline, "a", @progbits
  .balign 16
  .globl paging_trampoline_template
  .hidden paging_trampoline_template
  .type paging_trampoline_template, @object
paging_trampoline_template:
  .code64
  pushq %r15
  pushq %r14
  pushq %r13
  pushq %r12
  pushq %rbp
  pushq %rbx
  cli
  movq %rsp, %rbx
  shrq $32, %rbx
  pushq $0x08
  leaq .Ltrampoline_32(%rip), %rax
  pushq %rax
  lretq
.Ltrampoline_back_64:
  movl %esp, %esp
  shlq $32, %rbx
  orq %rbx, %rsp
  popq %rbx
  popq %rbp
  popq %r12
  popq %r13
  popq %r14
  popq %r15
  retq
  .code32
.Ltrampoline_32:
  movl %cr0, %esi
  btrl $31, %esi
  movl %esi, %cr0
  movl %edi, %cr3
  movl $0xc0000080, %ecx
  rdmsr
  btsl $8, %eax
  jc .Llme_set
  wrmsr
.Llme_set:
  movl %cr4, %eax
  btcl $12, %eax
  movl %eax, %cr4
  btsl $31, %esi
  movl %esi, %cr0
  .org paging_trampoline_template + 0x5f, 0x90
.Ltrampoline_ljmp:
  ljmpl $0x10, $(.Ltrampoline_back_64 - paging_trampoline_template)
  .code64
  .org paging_trampoline_template + 102
  .globl ljmp_patch_offset
  .hidden ljmp_patch_offset
ljmp_patch_offset:
  .word .Ltrampoline_ljmp + 1 - paging_trampoline_template
  .org paging_trampoline_template + 160, 0
  .size paging_trampoline_template, 160
  .text
)");

// Initialised data: the switch runs before the self-copy, which carries .data but clears what
// follows it. The save area lives there too, away from the target's zero-initialised data where
// the start-up path keeps its stack and tables.
__attribute__((section(".data"))) uint32_t la57_enabled = 0;
uint32_t top_level_shift = 39;
uint32_t pml4_table_entries = 1;
__attribute__((section(".data"))) uint64_t trampoline_address = 0;
__attribute__((section(".data"))) uint8_t low_memory_save[TRAMPOLINE_AREA_SIZE] = {};

namespace {

constexpr uint64_t PAGE_SIZE = 0x1000;
constexpr uint64_t PAGE_MASK = ~(PAGE_SIZE - 1);
constexpr uint64_t EFI_ROAD_BOUND = 0x9f000;
constexpr uint64_t BDA_BASE_MEMORY_KIB = 0x413;
constexpr uint64_t BDA_EBDA_SEGMENT = 0x40e;
constexpr uint64_t LOW_MEMORY_FLOOR = 0x20000;
// The address bits of a table entry. This image refuses encrypted guests, so no encryption bit
// has to be taken out of CR3.
constexpr uint64_t TABLE_ADDRESS_BITS = 0x000fffffffffffff;
// Present, writable, user, accessed, dirty.
constexpr uint64_t TOP_TABLE_ENTRY_FLAGS = 0x67;

uint16_t read_physical_u16(uint64_t address) {
  uint16_t v;
  boot_memcpy(&v, physical_to_pointer(address), sizeof v);
  return v;
}

}  // namespace

uint64_t trampoline_upper_bound(const boot_param_page* page) {
  uint32_t signature = page->efi_handoff.loader_signature;
  if (signature == EFI_LOADER_SIGNATURE_32 || signature == EFI_LOADER_SIGNATURE_64)
    return EFI_ROAD_BOUND;
  uint64_t base = uint64_t{read_physical_u16(BDA_BASE_MEMORY_KIB)} * 1024;
  if (base < LOW_MEMORY_FLOOR || base > EFI_ROAD_BOUND)
    base = EFI_ROAD_BOUND;
  uint64_t ebda = uint64_t{read_physical_u16(BDA_EBDA_SEGMENT)} * 16;
  if (ebda > LOW_MEMORY_FLOOR && ebda < base)
    return ebda & PAGE_MASK;
  return base & PAGE_MASK;
}

uint64_t trampoline_location(const boot_param_page* page, uint64_t bound) {
  size_t count = page->memory_range_count;
  if (count > BOOT_PARAM_E820_MAX)
    count = BOOT_PARAM_E820_MAX;
  for (size_t i = count; i-- > 0;) {
    const e820_entry& entry = page->memory_ranges[i];
    uint64_t start = entry.address;
    if (entry.type != E820_TYPE_RAM || start >= bound)
      continue;
    uint64_t end = entry.size > bound - start ? bound : start + entry.size;
    end &= PAGE_MASK;
    // Only an entry that holds the whole area below the bound: end - 0x2000 must not wrap, nor
    // fall below the entry's start.
    if (end < start || end - start < TRAMPOLINE_AREA_SIZE)
      continue;
    return end - TRAMPOLINE_AREA_SIZE;
  }
  return bound - TRAMPOLINE_AREA_SIZE;
}

void switch_paging_levels(boot_param_page* page, uint64_t table_page) {
  decompressor_state.active_boot_param_page = page;
  // A missing command line reads as -1 and forces four levels, as the option would.
  bool five_levels = lookup_option_flag("no5lvl") == 0 && cpu_has_la57();
  if (five_levels) {
    la57_enabled = 1;
    top_level_shift = 48;
    pml4_table_entries = 512;
  }
  if (five_levels == (current_paging_levels() == 5))
    return;

  uint64_t trampoline = trampoline_location(page, trampoline_upper_bound(page));
  trampoline_address = trampoline;
  uint8_t* area = static_cast<uint8_t*>(physical_to_pointer(trampoline));
  boot_memcpy(low_memory_save, area, TRAMPOLINE_AREA_SIZE);
  boot_memset(area, 0, TRAMPOLINE_AREA_SIZE);

  uint64_t code = trampoline + PAGE_SIZE;
  boot_memcpy(area + PAGE_SIZE, paging_trampoline_template, PAGING_TRAMPOLINE_TEMPLATE_SIZE);
  uint32_t jump_target;
  boot_memcpy(&jump_target, area + PAGE_SIZE + ljmp_patch_offset, sizeof jump_target);
  jump_target += static_cast<uint32_t>(code);
  boot_memcpy(area + PAGE_SIZE + ljmp_patch_offset, &jump_target, sizeof jump_target);

  uint64_t mask = TABLE_ADDRESS_BITS & PAGE_MASK;
  uint64_t current_top = cpu_read_cr3() & mask;
  if (five_levels) {
    uint64_t entry = current_top | TOP_TABLE_ENTRY_FLAGS;
    boot_memcpy(area, &entry, sizeof entry);
  } else {
    // Entry 0 of the five-level table names the four-level table that becomes the top.
    uint64_t entry;
    boot_memcpy(&entry, physical_to_pointer(current_top), sizeof entry);
    boot_memcpy(area, physical_to_pointer(entry & mask), PAGE_SIZE);
  }

  cpu_run_paging_trampoline(code, trampoline);

  boot_memcpy(physical_to_pointer(table_page), area, PAGE_SIZE);
  cpu_write_cr3(table_page);
  boot_memcpy(area, low_memory_save, TRAMPOLINE_AREA_SIZE);
}
