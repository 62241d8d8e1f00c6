/* TDCALL with the C calling convention kept: the callee-saved registers are saved and restored
 * around the instruction (the module hands the host's values back in them), and every
 * call-clobbered register that held an input or an output is cleared before the return, so no
 * host-supplied value reaches ordinary code except through the record and the status. A test
 * assembles this file with the instruction replaced by a call that records and clobbers
 * registers (TDCALL_INSTRUCTION). */

#ifndef TDCALL_INSTRUCTION
#define TDCALL_INSTRUCTION .byte 0x66, 0x0f, 0x01, 0xcc
#endif

/* Offsets in the records of cpu.h. */
#define R_RCX 0
#define R_RDX 8
#define R_R8 16
#define R_R9 24
#define R_R10 32
#define R_R11 40
#define R_R12 48
#define R_R13 56
#define R_R14 64
#define R_R15 72
#define R_RBX 80
#define R_RDI 88
#define R_RSI 96

.macro SAVE_CALLEE_SAVED
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
.endm

.macro RESTORE_CALLEE_SAVED_AND_CLEAR
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  xorl %ecx, %ecx
  xorl %edx, %edx
  xorl %esi, %esi
  xorl %edi, %edi
  xorl %r8d, %r8d
  xorl %r9d, %r9d
  xorl %r10d, %r10d
  xorl %r11d, %r11d
.endm

  .text

/* uint64_t tdcall_with_regs(uint64_t leaf (rdi), const tdcall_args* args (rsi)) */
  .globl tdcall_with_regs
  .hidden tdcall_with_regs
  .type tdcall_with_regs, @function
  .balign 16
tdcall_with_regs:
  SAVE_CALLEE_SAVED
  movq %rdi, %rax
  movq R_RCX(%rsi), %rcx
  movq R_RDX(%rsi), %rdx
  movq R_R8(%rsi), %r8
  movq R_R9(%rsi), %r9
  movq R_R10(%rsi), %r10
  movq R_R11(%rsi), %r11
  TDCALL_INSTRUCTION
  RESTORE_CALLEE_SAVED_AND_CLEAR
  ret
  .size tdcall_with_regs, . - tdcall_with_regs

/* uint64_t tdvmcall_with_regs(uint64_t leaf (rdi), tdvmcall_regs* regs (rsi)) */
  .globl tdvmcall_with_regs
  .hidden tdvmcall_with_regs
  .type tdvmcall_with_regs, @function
  .balign 16
tdvmcall_with_regs:
  SAVE_CALLEE_SAVED
  pushq %rsi /* the record, for the stores after the instruction */
  movq %rdi, %rax
  movq R_RCX(%rsi), %rcx
  movq R_RDX(%rsi), %rdx
  movq R_R8(%rsi), %r8
  movq R_R9(%rsi), %r9
  movq R_R10(%rsi), %r10
  movq R_R11(%rsi), %r11
  movq R_R12(%rsi), %r12
  movq R_R13(%rsi), %r13
  movq R_R14(%rsi), %r14
  movq R_R15(%rsi), %r15
  movq R_RBX(%rsi), %rbx
  movq R_RDI(%rsi), %rdi
  movq R_RSI(%rsi), %rsi
  TDCALL_INSTRUCTION
  pushq %rsi /* the output RSI, while RSI takes the record back */
  movq 8(%rsp), %rsi
  movq %rcx, R_RCX(%rsi)
  movq %rdx, R_RDX(%rsi)
  movq %r8, R_R8(%rsi)
  movq %r9, R_R9(%rsi)
  movq %r10, R_R10(%rsi)
  movq %r11, R_R11(%rsi)
  movq %r12, R_R12(%rsi)
  movq %r13, R_R13(%rsi)
  movq %r14, R_R14(%rsi)
  movq %r15, R_R15(%rsi)
  movq %rbx, R_RBX(%rsi)
  movq %rdi, R_RDI(%rsi)
  popq %rcx
  movq %rcx, R_RSI(%rsi)
  addq $8, %rsp
  RESTORE_CALLEE_SAVED_AND_CLEAR
  ret
  .size tdvmcall_with_regs, . - tdvmcall_with_regs

  .section .note.GNU-stack, "", @progbits
