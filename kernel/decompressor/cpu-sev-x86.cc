// The SEV guest's privileged instructions (linked only into the image). The two VMGEXIT wrappers
// are whole functions in assembly: the hypervisor or the SVSM may hand back any general register
// changed, so they keep the callee-saved registers themselves. A host test builds them again with
// the instruction replaced by a call that records and clobbers registers (SEV_VMGEXIT_PROBE).

#include "kernel/decompressor/cpu-sev.h"

#ifdef SEV_VMGEXIT_PROBE
#define SEV_VMGEXIT_INSTRUCTION "call " SEV_VMGEXIT_PROBE "\n\t"
#define SEV_SYMBOL(name) "probe_" name
#else
#define SEV_VMGEXIT_INSTRUCTION ".byte 0xf3, 0x0f, 0x01, 0xd9\n\t"
#define SEV_SYMBOL(name) name
#endif

#define SEV_SAVE_CALLEE_SAVED "push %rbx\n\tpush %rbp\n\tpush %r12\n\tpush %r13\n\tpush %r14\n\tpush %r15\n\t"
#define SEV_RESTORE_CALLEE_SAVED "pop %r15\n\tpop %r14\n\tpop %r13\n\tpop %r12\n\tpop %rbp\n\tpop %rbx\n\t"

// svsm_registers: rax at 0, rcx at 8, rdx at 16, r8 at 24, r9 at 32. After the exit the record's
// address comes back from the stack, swapped with the output RAX.
asm(".text\n\t"
    ".globl " SEV_SYMBOL("cpu_vmgexit") "\n\t"
    ".type " SEV_SYMBOL("cpu_vmgexit") ", @function\n"
    SEV_SYMBOL("cpu_vmgexit") ":\n\t"
    SEV_SAVE_CALLEE_SAVED
    SEV_VMGEXIT_INSTRUCTION
    SEV_RESTORE_CALLEE_SAVED
    "ret\n\t"
    ".size " SEV_SYMBOL("cpu_vmgexit") ", . - " SEV_SYMBOL("cpu_vmgexit") "\n\t"
    ".globl " SEV_SYMBOL("cpu_svsm_vmgexit") "\n\t"
    ".type " SEV_SYMBOL("cpu_svsm_vmgexit") ", @function\n"
    SEV_SYMBOL("cpu_svsm_vmgexit") ":\n\t"
    SEV_SAVE_CALLEE_SAVED
    "push %rdi\n\t"
    "mov 0(%rdi), %rax\n\t"
    "mov 8(%rdi), %rcx\n\t"
    "mov 16(%rdi), %rdx\n\t"
    "mov 24(%rdi), %r8\n\t"
    "mov 32(%rdi), %r9\n\t"
    SEV_VMGEXIT_INSTRUCTION
    "xchg %rax, (%rsp)\n\t"
    "mov %rcx, 8(%rax)\n\t"
    "mov %rdx, 16(%rax)\n\t"
    "mov %r8, 24(%rax)\n\t"
    "mov %r9, 32(%rax)\n\t"
    "pop %rcx\n\t"
    "mov %rcx, 0(%rax)\n\t"
    SEV_RESTORE_CALLEE_SAVED
    "ret\n\t"
    ".size " SEV_SYMBOL("cpu_svsm_vmgexit") ", . - " SEV_SYMBOL("cpu_svsm_vmgexit") "\n");

#ifndef SEV_VMGEXIT_PROBE

namespace {

uint64_t read_msr(uint32_t msr) {
  uint32_t low;
  uint32_t high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  return (uint64_t{high} << 32) | low;
}

}  // namespace

uint64_t cpu_read_ghcb_msr() {
  return read_msr(GHCB_MSR);
}

void cpu_write_ghcb_msr(uint64_t value) {
  asm volatile("wrmsr"
               :
               : "c"(GHCB_MSR), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32))
               : "memory");
}

uint64_t cpu_read_svsm_calling_area_msr() {
  return read_msr(SVSM_CALLING_AREA_MSR);
}

uint32_t cpu_pvalidate(uint64_t address, uint32_t page_size, uint32_t validate, bool* no_change) {
  uint32_t status;
  uint8_t carry;
  asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff\n\tsetc %1"
               : "=a"(status), "=qm"(carry)
               : "a"(address), "c"(page_size), "d"(validate)
               : "memory", "cc");
  *no_change = carry != 0;
  return status;
}

uint32_t cpu_rmpadjust(uint64_t address, uint32_t page_size, uint64_t attributes) {
  uint32_t status;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
               : "=a"(status)
               : "a"(address), "c"(page_size), "d"(attributes)
               : "memory", "cc");
  return status;
}

void cpu_write_cr4(uint64_t value) {
  asm volatile("mov %0, %%cr4" : : "r"(value) : "memory");
}

uint64_t cpu_save_flags_disable_interrupts() {
  uint64_t flags;
  asm volatile("pushfq\n\tpop %0\n\tcli" : "=r"(flags) : : "memory");
  return flags;
}

void cpu_restore_interrupts(uint64_t flags) {
  if (flags & (1u << 9))
    asm volatile("sti" : : : "memory");
}

#endif
