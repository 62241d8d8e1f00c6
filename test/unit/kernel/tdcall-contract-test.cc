// The TDCALL wrappers' register contract. The wrappers are assembled once more (library.cmake)
// with the instruction replaced by a call of tdcall_instruction_probe, which records every
// register as the instruction would see it and then loads host values into all of them. A
// driver calls a wrapper with the callee-saved registers holding canaries and records every
// register after the return.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "kernel/decompressor/cpu.h"

namespace {

// Register slots, in the order the probe and the driver store them.
enum slot { RAX, RCX, RDX, RBX, RSI, RDI, RBP, R8, R9, R10, R11, R12, R13, R14, R15, SLOTS };

}  // namespace

extern "C" {
// These have C linkage so that the assembly can name them. A register sits at 8 times its slot
// number: RBX is slot 3, at +24, and R15 is slot 14, at +112. The enum, STORE_ALL and the loads in
// the assembly must therefore change together.
uint64_t probe_seen[SLOTS];     // at the instruction
uint64_t probe_host[SLOTS];     // what the "instruction" leaves; RAX is the status
// The driver loads only the RBX, RBP and R12 to R15 slots; the others are filled but not read.
uint64_t driver_canary[SLOTS];  // callee-saved registers before the call
uint64_t driver_after[SLOTS];   // after the return
// These two are not called directly: the tests pass their addresses to the driver, which makes the
// call.
uint64_t probe_tdcall_with_regs(uint64_t leaf, const tdcall_args* args);
uint64_t probe_tdvmcall_with_regs(uint64_t leaf, tdvmcall_regs* regs);
// Returns what the wrapper left in RAX, since nothing after the call changes that register.
uint64_t tdcall_contract_driver(void* wrapper, uint64_t leaf, void* record);
}

// Takes the array's name as a string literal, which joins the text around it. The stores are
// RIP-relative and need no scratch register, so every register is recorded as it arrived, and none
// is changed.
#define STORE_ALL(array) \
  "  movq %rax, " array  \
  "+0(%rip)\n"           \
  "  movq %rcx, " array  \
  "+8(%rip)\n"           \
  "  movq %rdx, " array  \
  "+16(%rip)\n"          \
  "  movq %rbx, " array  \
  "+24(%rip)\n"          \
  "  movq %rsi, " array  \
  "+32(%rip)\n"          \
  "  movq %rdi, " array  \
  "+40(%rip)\n"          \
  "  movq %rbp, " array  \
  "+48(%rip)\n"          \
  "  movq %r8, " array   \
  "+56(%rip)\n"          \
  "  movq %r9, " array   \
  "+64(%rip)\n"          \
  "  movq %r10, " array  \
  "+72(%rip)\n"          \
  "  movq %r11, " array  \
  "+80(%rip)\n"          \
  "  movq %r12, " array  \
  "+88(%rip)\n"          \
  "  movq %r13, " array  \
  "+96(%rip)\n"          \
  "  movq %r14, " array  \
  "+104(%rip)\n"         \
  "  movq %r15, " array "+112(%rip)\n"

// The probe overwrites even callee-saved registers, so keeping them is left to the wrapper. The
// driver saves its own caller's copies before loading the canaries. Six pushes and the 8-byte
// adjustment move the stack by 56 bytes, which with the return address makes 64 and keeps it
// 16-byte aligned at the call. The wrapper address must leave RDI before the leaf goes in, and the
// leaf must leave RSI before the record does. Registers are recorded before the pops, which would
// replace the callee-saved ones.
asm(".text\n"
    ".globl tdcall_instruction_probe\n"
    "tdcall_instruction_probe:\n" STORE_ALL("probe_seen")
    "  movq probe_host+8(%rip), %rcx\n"
    "  movq probe_host+16(%rip), %rdx\n"
    "  movq probe_host+24(%rip), %rbx\n"
    "  movq probe_host+32(%rip), %rsi\n"
    "  movq probe_host+40(%rip), %rdi\n"
    "  movq probe_host+48(%rip), %rbp\n"
    "  movq probe_host+56(%rip), %r8\n"
    "  movq probe_host+64(%rip), %r9\n"
    "  movq probe_host+72(%rip), %r10\n"
    "  movq probe_host+80(%rip), %r11\n"
    "  movq probe_host+88(%rip), %r12\n"
    "  movq probe_host+96(%rip), %r13\n"
    "  movq probe_host+104(%rip), %r14\n"
    "  movq probe_host+112(%rip), %r15\n"
    "  movq probe_host+0(%rip), %rax\n"
    "  ret\n"
    // tdcall_contract_driver(wrapper rdi, leaf rsi, record rdx)
    ".globl tdcall_contract_driver\n"
    "tdcall_contract_driver:\n"
    "  pushq %rbp\n"
    "  pushq %rbx\n"
    "  pushq %r12\n"
    "  pushq %r13\n"
    "  pushq %r14\n"
    "  pushq %r15\n"
    "  subq $8, %rsp\n"
    "  movq %rdi, %rax\n"
    "  movq %rsi, %rdi\n"
    "  movq %rdx, %rsi\n"
    "  movq driver_canary+24(%rip), %rbx\n"
    "  movq driver_canary+48(%rip), %rbp\n"
    "  movq driver_canary+88(%rip), %r12\n"
    "  movq driver_canary+96(%rip), %r13\n"
    "  movq driver_canary+104(%rip), %r14\n"
    "  movq driver_canary+112(%rip), %r15\n"
    "  call *%rax\n" STORE_ALL("driver_after")
    "  addq $8, %rsp\n"
    "  popq %r15\n"
    "  popq %r14\n"
    "  popq %r13\n"
    "  popq %r12\n"
    "  popq %rbx\n"
    "  popq %rbp\n"
    "  ret\n");

namespace {

class tdcall_contract : public ::testing::Test {
 protected:
  // The arrays are globals shared by the tests, so each test refills them. Every value carries its
  // slot number, so a swapped pair shows: the host leaves 0x4057000000000009 in R10, slot 9, and
  // no other slot gets that value.
  tdcall_contract() {
    for (int i = 0; i < SLOTS; i++) {
      probe_seen[i] = 0;
      probe_host[i] = 0x4057000000000000 | static_cast<uint64_t>(i);  // a host value per register
      driver_canary[i] = 0xca4a400000000000 | static_cast<uint64_t>(i);
      driver_after[i] = 0;
    }
    // Must come after the loop, which has already put a host value in slot 0.
    probe_host[RAX] = 0x77;  // the status
  }

  // Accounts for all 15 slots after the return: six callee-saved registers hold their canaries
  // again, eight call-clobbered ones are zero, so no host value stays behind in them, and RAX
  // carries the status. Run it only after the driver has been called.
  void expect_c_convention_kept_and_host_values_cleared() {
    for (slot s : {RBX, RBP, R12, R13, R14, R15})
      EXPECT_EQ(driver_after[s], driver_canary[s]) << "callee-saved slot " << s;
    for (slot s : {RCX, RDX, RSI, RDI, R8, R9, R10, R11})
      EXPECT_EQ(driver_after[s], 0u) << "call-clobbered slot " << s;
    EXPECT_EQ(driver_after[RAX], 0x77u);
  }
};

TEST_F(tdcall_contract, tdvmcall_loads_every_register_and_stores_every_output) {
  // The fields run RCX, RDX, R8 to R15, RBX, RDI, RSI. Each value differs, so a register loaded
  // from the wrong field is caught.
  tdvmcall_regs regs{0x1001, 0x1002, 0x1008, 0x1009, 0x1010, 0x1011, 0x1012,
                     0x1013, 0x1014, 0x1015, 0x100b, 0x100d, 0x100e};
  uint64_t status = tdcall_contract_driver(reinterpret_cast<void*>(probe_tdvmcall_with_regs), 0, &regs);
  EXPECT_EQ(status, 0x77u);

  // RBP is the one slot left out, as the record has no field for it. RAX must hold the leaf, 0
  // here.
  const std::pair<slot, uint64_t> seen[] = {{RAX, 0},      {RCX, 0x1001}, {RDX, 0x1002}, {R8, 0x1008},  {R9, 0x1009},
                                            {R10, 0x1010}, {R11, 0x1011}, {R12, 0x1012}, {R13, 0x1013}, {R14, 0x1014},
                                            {R15, 0x1015}, {RBX, 0x100b}, {RDI, 0x100d}, {RSI, 0x100e}};
  for (auto [s, value] : seen)
    EXPECT_EQ(probe_seen[s], value) << "slot " << s << " at the instruction";

  // By now the wrapper has overwritten regs, so it is compared with the host values in the same
  // field order. An output stored in the wrong field, or left at its input value, makes the
  // comparison fail.
  const tdvmcall_regs expected{probe_host[RCX], probe_host[RDX], probe_host[R8],  probe_host[R9],  probe_host[R10],
                               probe_host[R11], probe_host[R12], probe_host[R13], probe_host[R14], probe_host[R15],
                               probe_host[RBX], probe_host[RDI], probe_host[RSI]};
  EXPECT_EQ(0, std::memcmp(&regs, &expected, sizeof regs)) << "the record holds what the host left";
  // RBX and R12 to R15 are outputs as well as callee-saved, so their host values must reach the
  // record and the canaries must still come back.
  expect_c_convention_kept_and_host_values_cleared();
}

TEST_F(tdcall_contract, tdcall_loads_rcx_to_r11_and_discards_the_outputs) {
  const tdcall_args args{0x200001, 0x2002, 0x2008, 0x2009, 0x2010, 0x2011};
  // The cast is needed only because the driver takes any record as a plain void pointer; this
  // wrapper declares its record const.
  uint64_t status =
      tdcall_contract_driver(reinterpret_cast<void*>(probe_tdcall_with_regs), 6, const_cast<tdcall_args*>(&args));
  EXPECT_EQ(status, 0x77u);
  // Only the leaf and the six fields of the record are checked here; what the other registers hold
  // at the instruction is left open.
  const std::pair<slot, uint64_t> seen[] = {{RAX, 6},     {RCX, 0x200001}, {RDX, 0x2002}, {R8, 0x2008},
                                            {R9, 0x2009}, {R10, 0x2010},   {R11, 0x2011}};
  for (auto [s, value] : seen)
    EXPECT_EQ(probe_seen[s], value) << "slot " << s << " at the instruction";
  // No record receives the host's values here, so they must simply be gone: the status is all that
  // comes back.
  expect_c_convention_kept_and_host_values_cleared();
}

}  // namespace
