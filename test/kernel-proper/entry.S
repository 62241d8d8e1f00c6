/* The test kernel proper's entry: 64-bit mode, entered at its physical address on the loader's
 * identity map with the boot parameter page in RSI. Only RIP-relative addressing runs before
 * the kernel knows where it is; absolute addresses are only read as values, never used. */

  .section .text.entry, "ax", @progbits
  .globl test_kernel_entry
  .type test_kernel_entry, @function
test_kernel_entry:
  cli
  cld
  movq %rsi, %r12

  /* Count what the loader left in the zero-initialised data, then clear it. */
  leaq __bss_start(%rip), %rdi
  leaq __bss_end(%rip), %rcx
  subq %rdi, %rcx
  xorl %r13d, %r13d
  movq %rdi, %rsi
  movq %rcx, %rdx
1:
  testq %rdx, %rdx
  jz 2f
  cmpb $0, (%rsi)
  je 3f
  incq %r13
3:
  incq %rsi
  decq %rdx
  jmp 1b
2:
  xorl %eax, %eax
  rep stosb

  leaq test_kernel_stack_top(%rip), %rsp
  movq %r12, %rdi                       /* the boot parameter page */
  leaq test_kernel_entry(%rip), %rsi    /* where we run */
  movq %r13, %rdx                       /* stale bytes found in the zero-initialised data */
  call test_kernel_main
4:
  hlt
  jmp 4b
  .size test_kernel_entry, . - test_kernel_entry

/* Addresses of relocated_marker in every form a relocation list adjusts: a sign-extended 32-bit
 * immediate, a 64-bit immediate in the code, and 32-bit and 64-bit words in data. */
  .text
  .globl test_kernel_marker_imm32
  .type test_kernel_marker_imm32, @function
test_kernel_marker_imm32:
  movq $relocated_marker, %rax
  ret
  .size test_kernel_marker_imm32, . - test_kernel_marker_imm32

  .globl test_kernel_marker_imm64
  .type test_kernel_marker_imm64, @function
test_kernel_marker_imm64:
  movabsq $relocated_marker, %rax
  ret
  .size test_kernel_marker_imm64, . - test_kernel_marker_imm64

  .section .data.relocated_words, "aw", @progbits
  .balign 8
  .globl test_kernel_words_64
test_kernel_words_64:
  .quad relocated_marker
  .quad test_kernel_entry
  .quad test_kernel_words_64
  .quad relocated_marker + 8
  .globl test_kernel_words_32
test_kernel_words_32:
  .reloc ., R_X86_64_32S, relocated_marker
  .long 0
  .reloc ., R_X86_64_32S, test_kernel_entry
  .long 0
  .reloc ., R_X86_64_32S, relocated_marker + 8
  .long 0
  .long 0

  .section .bss.stack, "aw", @nobits
  .balign 16
  .skip 16384
  .globl test_kernel_stack_top
test_kernel_stack_top:
