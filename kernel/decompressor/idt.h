#pragma once
// The decompressor's interrupt descriptor table: its 32 gates, the two set-up stages, the frame
// the assembly entry stubs build, and the clean-up that leaves the kernel proper no table.

#include <cstdint>

#include "kernel/decompressor/exception-frame.h"

// An x86-64 interrupt-gate descriptor.
struct idt_gate {
  uint16_t handler_low;     // handler address bits 0-15
  uint16_t code_selector;   // IDT_CODE_SELECTOR
  uint8_t stack_index;      // 0: no interrupt stack
  uint8_t type_attributes;  // IDT_TRAP_GATE_TYPE
  uint16_t handler_middle;  // bits 16-31
  uint32_t handler_high;    // bits 32-63
  uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);

// The operand of lidt.
struct __attribute__((packed)) idt_register_image {
  uint16_t limit;
  uint64_t base;
};
static_assert(sizeof(idt_register_image) == 10);

inline constexpr int BOOT_IDT_GATES = 32;
inline constexpr uint16_t BOOT_IDT_LIMIT = BOOT_IDT_GATES * sizeof(idt_gate) - 1;  // 0x1ff
// The 64-bit code segment of the decompressor's GDT.
inline constexpr uint16_t IDT_CODE_SELECTOR = 0x10;
// Present, privilege 0, 64-bit trap gate: entry leaves the interrupt flag as it was.
inline constexpr uint8_t IDT_TRAP_GATE_TYPE = 0x8f;

inline constexpr int VECTOR_NMI = 2;
inline constexpr int VECTOR_PAGE_FAULT = 14;
inline constexpr int VECTOR_VC = 29;

// Initialised data (all zero in the image), so that the self-copy carries the first stage.
extern idt_gate boot_idt[BOOT_IDT_GATES];
extern idt_register_image boot_idt_register;

// The assembly entry stubs (idt-entry.S), hidden so that their addresses are taken PC-relative,
// with no table entry to relocate. Each saves the registers, aligns the stack to 16 bytes,
// clears the direction flag, calls its handler with (frame, error code), restores the registers
// from the frame and returns with iretq.
extern "C" [[gnu::visibility("hidden")]] void page_fault_entry();  // vector 14 -> on_boot_page_fault
extern "C" [[gnu::visibility("hidden")]] void nmi_entry();         // vector 2 -> tally_nmi
extern "C" [[gnu::visibility("hidden")]] void early_vc_entry();    // vector 29 -> on_early_vc_exception
extern "C" [[gnu::visibility("hidden")]] void vc_entry();          // vector 29 -> on_vc_exception

// The #VC handlers (vc-handler.cc).
extern "C" void on_early_vc_exception(exception_frame* frame, uint64_t error_code);
extern "C" void on_vc_exception(exception_frame* frame, uint64_t error_code);

// The gate of `handler` as the table holds it.
idt_gate make_idt_gate(uint64_t handler);

// Before the self-copy: the table's base, gate 29 = early_vc_entry, lidt. No other gate.
void install_vc_only_idt();
// After the copy: the base again (the copy's own table), gates 14 and 2, gate 29 = vc_entry
// under SEV-ES and a zero handler otherwise, lidt.
void install_boot_idt();
// The decompressor's last act before the jump: prints the spurious-NMI report while the
// handlers still stand (the console may fault in a page), retires the GHCB page, then loads an
// empty table (limit 0, base 0). The caller prints no NMI report of its own.
void clear_boot_idt();
