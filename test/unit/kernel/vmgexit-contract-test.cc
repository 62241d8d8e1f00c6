// The register contract of the VMGEXIT wrappers: the image's own wrappers, built again with the
// instruction replaced by a call to a probe that records the registers it is handed and then
// clobbers every general register but RSP, as a hypervisor or SVSM may.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "kernel/decompressor/cpu-sev.h"

extern "C" {
// From the probe build of the wrappers.
void probe_cpu_vmgexit();
void probe_cpu_svsm_vmgexit(svsm_registers* inout);
// What the probe saw in RAX, RCX, RDX, R8, R9.
uint64_t vmgexit_probe_in[5];
// RBX, RBP, R12-R15 after the wrapper returned.
uint64_t callee_saved_after[6];
// Calls fn(arg) with known values in the callee-saved registers and records them afterwards.
void call_with_marked_registers(void* fn, void* arg);
}

asm(".text\n"
    ".globl vmgexit_probe\n"
    "vmgexit_probe:\n\t"
    "mov %rax, vmgexit_probe_in+0(%rip)\n\t"
    "mov %rcx, vmgexit_probe_in+8(%rip)\n\t"
    "mov %rdx, vmgexit_probe_in+16(%rip)\n\t"
    "mov %r8, vmgexit_probe_in+24(%rip)\n\t"
    "mov %r9, vmgexit_probe_in+32(%rip)\n\t"
    "mov $0x1111, %rax\n\tmov $0x2222, %rcx\n\tmov $0x3333, %rdx\n\tmov $0x4444, %r8\n\tmov $0x5555, %r9\n\t"
    "mov $-1, %rbx\n\tmov $-1, %rbp\n\tmov $-1, %r12\n\tmov $-1, %r13\n\tmov $-1, %r14\n\tmov $-1, %r15\n\t"
    "mov $-1, %rsi\n\tmov $-1, %rdi\n\tmov $-1, %r10\n\tmov $-1, %r11\n\t"
    "ret\n"
    ".globl call_with_marked_registers\n"
    "call_with_marked_registers:\n\t"
    "push %rbx\n\tpush %rbp\n\tpush %r12\n\tpush %r13\n\tpush %r14\n\tpush %r15\n\t"
    "sub $8, %rsp\n\t"
    "mov %rdi, %rax\n\tmov %rsi, %rdi\n\t"
    "mov $0xb0, %rbx\n\tmov $0xb1, %rbp\n\tmov $0xb2, %r12\n\tmov $0xb3, %r13\n\tmov $0xb4, %r14\n\tmov $0xb5, %r15\n\t"
    "call *%rax\n\t"
    "mov %rbx, callee_saved_after+0(%rip)\n\t"
    "mov %rbp, callee_saved_after+8(%rip)\n\t"
    "mov %r12, callee_saved_after+16(%rip)\n\t"
    "mov %r13, callee_saved_after+24(%rip)\n\t"
    "mov %r14, callee_saved_after+32(%rip)\n\t"
    "mov %r15, callee_saved_after+40(%rip)\n\t"
    "add $8, %rsp\n\t"
    "pop %r15\n\tpop %r14\n\tpop %r13\n\tpop %r12\n\tpop %rbp\n\tpop %rbx\n\t"
    "ret\n");

namespace {

constexpr std::array<uint64_t, 6> MARKS = {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5};

std::array<uint64_t, 6> callee_saved() {
  std::array<uint64_t, 6> a{};
  for (size_t i = 0; i < a.size(); i++)
    a[i] = callee_saved_after[i];
  return a;
}

TEST(vmgexit_contract, plain_exit_keeps_the_callee_saved_registers) {
  call_with_marked_registers(reinterpret_cast<void*>(&probe_cpu_vmgexit), nullptr);
  EXPECT_EQ(callee_saved(), MARKS);
}

TEST(vmgexit_contract, svsm_exit_loads_and_stores_its_five_registers) {
  svsm_registers regs = {0x10, 0x11, 0x12, 0x13, 0x14};
  call_with_marked_registers(reinterpret_cast<void*>(&probe_cpu_svsm_vmgexit), &regs);
  EXPECT_EQ((std::array<uint64_t, 5>{vmgexit_probe_in[0], vmgexit_probe_in[1], vmgexit_probe_in[2], vmgexit_probe_in[3],
                                     vmgexit_probe_in[4]}),
            (std::array<uint64_t, 5>{0x10, 0x11, 0x12, 0x13, 0x14}));
  EXPECT_EQ((std::array<uint64_t, 5>{regs.rax, regs.rcx, regs.rdx, regs.r8, regs.r9}),
            (std::array<uint64_t, 5>{0x1111, 0x2222, 0x3333, 0x4444, 0x5555}));
  EXPECT_EQ(callee_saved(), MARKS);
}

}  // namespace
