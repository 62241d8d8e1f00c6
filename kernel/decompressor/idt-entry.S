/* The decompressor's exception entry stubs. Each turns an exception into a call of its C++
 * handler with (frame, error code), the frame being the registers saved here, the error code and
 * the processor's own frame (the layout of exception_frame), and returns with iretq through what
 * the frame then holds, so a handler may change any saved register or the return address.
 *
 * The processor aligns the stack before it pushes its frame, but the call is not left to rely on
 * that: the stub aligns the stack to 16 bytes itself, as the calling convention wants at a call,
 * and clears the direction flag, which the interrupted code may have left set; iretq restores
 * both the interrupted stack and the flags. */

#define FRAME_ERROR_CODE 0x78 /* 15 saved registers below it */

.macro EXCEPTION_ENTRY name, handler, pushes_error_code
  .text
  .globl \name
  .hidden \name
  .type \name, @function
  .balign 16
\name:
  .if \pushes_error_code == 0
  pushq $0
  .endif
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %rax
  pushq %r8
  pushq %r9
  pushq %r10
  pushq %r11
  pushq %rbx
  pushq %rbp
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, %rdi
  movq FRAME_ERROR_CODE(%rsp), %rsi
  /* rbx is saved in the frame and kept by the callee: it holds the frame across the call. */
  movq %rsp, %rbx
  andq $-16, %rsp
  cld
  call \handler
  movq %rbx, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbp
  popq %rbx
  popq %r11
  popq %r10
  popq %r9
  popq %r8
  popq %rax
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  addq $8, %rsp
  iretq
  .size \name, . - \name
.endm

EXCEPTION_ENTRY page_fault_entry, on_boot_page_fault, 1
EXCEPTION_ENTRY nmi_entry, tally_nmi, 0
EXCEPTION_ENTRY early_vc_entry, on_early_vc_exception, 1
EXCEPTION_ENTRY vc_entry, on_vc_exception, 1

  .section .note.GNU-stack, "", @progbits
