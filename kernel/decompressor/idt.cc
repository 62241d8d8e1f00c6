// The decompressor's IDT: gates built in a scratch copy and copied whole into the table, the
// first stage before the self-copy (#VC only), the second after it, and the empty table the
// kernel proper starts with.

#include "kernel/decompressor/idt.h"

#include "kernel/decompressor/console.h"
#include "kernel/decompressor/cpu.h"
#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/sev-status.h"
#include "kernel/decompressor/string-lib.h"

// Initialised data, so that the copy carries the first stage along: zero-initialised data would
// be cleared after the copy.
[[gnu::section(".data")]] idt_gate boot_idt[BOOT_IDT_GATES] = {};
[[gnu::section(".data")]] idt_register_image boot_idt_register = {BOOT_IDT_LIMIT, 0};

namespace {

uint64_t address_of(void (*handler)()) {
  return reinterpret_cast<uintptr_t>(handler);
}

void set_gate(int vector, uint64_t handler) {
  idt_gate gate = make_idt_gate(handler);
  boot_memcpy(&boot_idt[vector], &gate, sizeof(gate));
}

// The table's run-time address: the copy runs somewhere else than the image it came from.
void point_register_at_table() {
  boot_idt_register.limit = BOOT_IDT_LIMIT;
  boot_idt_register.base = reinterpret_cast<uintptr_t>(boot_idt);
}

void load_boot_idt() {
  cpu_load_idt(boot_idt_register.base, boot_idt_register.limit);
}

}  // namespace

idt_gate make_idt_gate(uint64_t handler) {
  idt_gate gate;
  boot_memset(&gate, 0, sizeof(gate));
  gate.handler_low = static_cast<uint16_t>(handler);
  gate.code_selector = IDT_CODE_SELECTOR;
  gate.stack_index = 0;
  gate.type_attributes = IDT_TRAP_GATE_TYPE;
  gate.handler_middle = static_cast<uint16_t>(handler >> 16);
  gate.handler_high = static_cast<uint32_t>(handler >> 32);
  return gate;
}

void install_vc_only_idt() {
  point_register_at_table();
  set_gate(VECTOR_VC, address_of(early_vc_entry));
  load_boot_idt();
}

void install_boot_idt() {
  point_register_at_table();
  set_gate(VECTOR_PAGE_FAULT, address_of(page_fault_entry));
  set_gate(VECTOR_NMI, address_of(nmi_entry));
  // Without SEV-ES no #VC can occur; the first stage's handler is replaced all the same.
  set_gate(VECTOR_VC, (guest_encryption_status & SEV_STATUS_SEV_ES) ? address_of(vc_entry) : 0);
  load_boot_idt();
}

void clear_boot_idt() {
  report_ignored_nmis();
  // This image keeps no GHCB page, so there is none to retire.
  boot_idt_register = {0, 0};
  load_boot_idt();
}
