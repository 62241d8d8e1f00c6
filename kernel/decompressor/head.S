/* The decompressor road's start-up path: the 32-bit entry (flat segments, paging off, page in
 * ESI) reaches long mode on an identity map of the first 4 GiB; the 64-bit entry (page in RSI)
 * copies the image to the top of the kernel's footprint and continues there, where the
 * zero-initialised data is cleared and the main routine runs; its result is the kernel proper's
 * entry, entered with the page in RSI.
 *
 * The 32-bit code cannot address its data RIP-relative: it reaches it as offsets from the
 * running _head, which kernel/image.ld defines as absolute symbols (*_offset, the spans). */

#define PAGE_LOAD_ALIGNMENT 0x230
#define PAGE_UNPACKED_FOOTPRINT 0x260
#define PAGE_FIRST_STACK 0x1e8
#define PAGE_SCRUB_MARKER 0x1ef
#define PAGE_POOL_SIZE 0x20000   /* the paging switch's table page follows the pool */

#define SELECTOR_CODE32 0x08
#define SELECTOR_CODE64 0x10
#define SELECTOR_DATA 0x18
#define SELECTOR_TSS 0x20

#define LOWEST_BASE 0x1000000
#define MSR_EFER 0xc0000080
#define EFER_LME 8
#define CR4_PAE 0x20
#define CR4_KEPT 0x1060          /* PAE, MCE, LA57 */
#define CR0_LONG_MODE 0x80050033 /* PG, AM, WP, NE, ET, MP, PE */
#define EARLY_TABLE_BYTES 0x6000
#define LARGE_PAGE_FLAGS 0x183   /* present, writable, large, global */
#define TABLE_FLAGS 0x7          /* present, writable, user */

#define CPUID_EXTENDED_MAX 0x80000000
#define CPUID_EXTENDED_FEATURES 0x80000001
#define CPUID_SEV_LEAF 0x8000001f
#define MSR_SEV_STATUS 0xc0010131
#define MSR_MISC_ENABLE 0x1a0
#define REQUIRED_FEATURES 0x07008161 /* FPU, MSR, PAE, CX8, CMOV, FXSR, SSE, SSE2 */
#define UART_BASE 0x3f8

  .section .head.text.protected_mode, "ax", @progbits
  .code32
  .globl protected_mode_entry
  .hidden protected_mode_entry
  .type protected_mode_entry, @function
protected_mode_entry:
  cld
  cli
  /* The call's return address lands in the page's scratch word, the only memory known yet. */
  leal PAGE_FIRST_STACK(%esi), %esp
  call 1f
1:
  popl %ebp
  subl $(1b - protected_mode_entry), %ebp  /* EBP = the running _head */

  leal boot_gdt_offset(%ebp), %eax
  movl %eax, 2(%eax)
  lgdt (%eax)
  movl $SELECTOR_DATA, %eax
  movl %eax, %ds
  movl %eax, %es
  movl %eax, %fs
  movl %eax, %gs
  movl %eax, %ss
  leal boot_stack_top_offset(%ebp), %esp
  pushl $SELECTOR_CODE32
  leal (2f - protected_mode_entry)(%ebp), %eax
  pushl %eax
  lret
2:
  call install_vc_idt32
  jmp protected_mode_continue
  .size protected_mode_entry, . - protected_mode_entry

  .section .head.text.long_mode, "ax", @progbits
  .code64
  .globl long_mode_entry
  .hidden long_mode_entry
  .type long_mode_entry, @function
long_mode_entry:
  cld
  cli
  xorl %eax, %eax
  movl %eax, %ds
  movl %eax, %es
  movl %eax, %ss
  movl %eax, %fs
  movl %eax, %gs

  /* RBP = base, RBX = target (as kernel/decompressor/main.h computes them). */
  leaq protected_mode_entry(%rip), %rbp
  movl PAGE_LOAD_ALIGNMENT(%rsi), %eax
  leaq -1(%rbp, %rax), %rbp
  negq %rax
  andq %rax, %rbp
  movl $LOWEST_BASE, %eax
  cmpq %rax, %rbp
  cmovbq %rax, %rbp
  movl PAGE_UNPACKED_FOOTPRINT(%rsi), %ebx
  addq %rbp, %rbx
  subq $decompressor_image_span, %rbx

  /* The stack of the copy: above what is copied, so the copy leaves it alone. */
  leaq boot_stack_top_offset(%rbx), %rsp

  leaq boot_gdt_register64(%rip), %rax
  addq %rax, 2(%rax)
  lgdt (%rax)
  pushq $SELECTOR_CODE64
  leaq 1f(%rip), %rax
  pushq %rax
  lretq
1:
  movq %rsi, %r15
  call decompressor_first_idt
  /* The SEV guest set-up runs after the copy (decompressor_after_copy): the copy clears the
   * zero-initialised data its state lives in. */
  movq %cr4, %rax
  andl $CR4_KEPT, %eax
  movq %rax, %cr4
  /* The paging switch reads the command line through the page: a page copied whole from an
   * image is scrubbed first (which clears its marker, so the main routine does not again). */
  cmpb $0, PAGE_SCRUB_MARKER(%r15)
  je 2f
  movq %r15, %rdi
  call scrub_boot_param_page
2:
  movq %r15, %rdi
  leaq (page_pool_offset + PAGE_POOL_SIZE)(%rbx), %rsi
  call switch_paging_levels
  pushq $0
  popfq

  /* Backwards in 8-byte words: the target lies above the source and may overlap it. */
  movq %rbx, %rdi
  leaq protected_mode_entry(%rip), %rsi
  movl $decompressor_copied_span, %ecx
  shrq $3, %rcx
  leaq -8(%rsi, %rcx, 8), %rsi
  leaq -8(%rdi, %rcx, 8), %rdi
  std
  rep movsq
  cld

  leaq boot_gdt_offset(%rbx), %rax
  movq %rax, (boot_gdt_offset - 16 + 2)(%rbx)
  lgdt (boot_gdt_offset - 16)(%rbx)
  leaq post_copy_start_offset(%rbx), %rax
  jmp *%rax
  .size long_mode_entry, . - long_mode_entry

  .text
  .code32
  .type protected_mode_continue, @function
protected_mode_continue:
  call check_cpu_support
  testl %eax, %eax
  jnz halt_forever_32

  /* EBX = base, then target. */
  movl PAGE_LOAD_ALIGNMENT(%esi), %eax
  leal -1(%ebp, %eax), %ebx
  negl %eax
  andl %eax, %ebx
  cmpl $LOWEST_BASE, %ebx
  jae 1f
  movl $LOWEST_BASE, %ebx
1:
  addl PAGE_UNPACKED_FOOTPRINT(%esi), %ebx
  subl $decompressor_image_span, %ebx

  movl %cr4, %eax
  orl $CR4_PAE, %eax
  movl %eax, %cr4

  /* EDX = the encryption bit as a mask of the high half of each entry. */
  call encryption_bit_position
  xorl %edx, %edx
  testl %eax, %eax
  jz 2f
  cmpl $32, %eax
  jb encryption_bit_too_low
  leal -32(%eax), %ecx
  movl $1, %edx
  shll %cl, %edx
  movl $1, guest_encryption_status_offset(%ebp)
2:
  /* The early tables at the start of the target's page-table pool: one top-level table, one
   * table of four entries, four tables of 2 MiB pages that map 0-4 GiB. */
  leal page_pool_offset(%ebx), %edi
  pushl %edi
  xorl %eax, %eax
  movl $(EARLY_TABLE_BYTES / 4), %ecx
  rep stosl
  popl %edi
  leal (0x1000 + TABLE_FLAGS)(%edi), %eax
  movl %eax, (%edi)
  movl %edx, 4(%edi)
  leal (0x2000 + TABLE_FLAGS)(%edi), %eax
  xorl %ecx, %ecx
3:
  movl %eax, 0x1000(%edi, %ecx, 8)
  movl %edx, 0x1004(%edi, %ecx, 8)
  addl $0x1000, %eax
  incl %ecx
  cmpl $4, %ecx
  jb 3b
  movl $LARGE_PAGE_FLAGS, %eax
  xorl %ecx, %ecx
4:
  movl %eax, 0x2000(%edi, %ecx, 8)
  movl %edx, 0x2004(%edi, %ecx, 8)
  addl $0x200000, %eax
  incl %ecx
  cmpl $2048, %ecx
  jb 4b
  movl %edi, %cr3

  movl $MSR_EFER, %ecx
  rdmsr
  btsl $EFER_LME, %eax
  wrmsr

  xorl %eax, %eax
  lldt %ax
  movl $SELECTOR_TSS, %eax
  ltr %ax
  cmpl $0, guest_encryption_status_offset(%ebp)
  je 5f
  call check_encryption_bit_works32
5:

  pushl $SELECTOR_CODE64
  leal long_mode_entry_offset(%ebp), %eax
  pushl %eax
  movl $CR0_LONG_MODE, %eax
  movl %eax, %cr0
  lret
  .size protected_mode_continue, . - protected_mode_continue

/* There is no console yet: the message goes straight to the first serial port, which a BIOS
 * has set up, and the processor stops. */
  .type encryption_bit_too_low, @function
encryption_bit_too_low:
  leal encryption_bit_message_offset(%ebp), %esi
1:
  movzbl (%esi), %eax
  testl %eax, %eax
  jz halt_forever_32
  movl $(UART_BASE + 5), %edx
  movl $0x10000, %ecx
2:
  pushl %eax
  inb %dx, %al
  testb $0x20, %al
  popl %eax
  jnz 3f
  decl %ecx
  jnz 2b
3:
  movl $UART_BASE, %edx
  outb %al, %dx
  incl %esi
  jmp 1b
  .size encryption_bit_too_low, . - encryption_bit_too_low

  .type halt_forever_32, @function
halt_forever_32:
  cli
1:
  hlt
  jmp 1b
  .size halt_forever_32, . - halt_forever_32

/* 0 when the CPU can run the decompressor, 1 otherwise; the flags are kept. */
  .globl check_cpu_support
  .hidden check_cpu_support
  .type check_cpu_support, @function
check_cpu_support:
  pushfl
  pushl %ebx
  pushl $0
  popfl
  xorl %eax, %eax
  cpuid
  cmpl $1, %eax
  jb 9f
  cmpl $0x756e6547, %ebx  /* "Genu" */
  jne 2f
  cmpl $0x49656e69, %edx  /* "ineI" */
  jne 2f
  cmpl $0x6c65746e, %ecx  /* "ntel" */
  jne 2f
  /* Intel processors from family 6 model 0xd on may have execute-disable turned off. */
  movl $1, %eax
  cpuid
  movl %eax, %edx
  andl $0x0ff00f00, %edx
  shrl $8, %edx
  andl $0x000f00f0, %eax
  shrl $4, %eax
  cmpl $6, %edx
  ja 1f
  jb 2f
  cmpl $0xd, %eax
  jb 2f
1:
  movl $MSR_MISC_ENABLE, %ecx
  rdmsr
  btrl $2, %edx
  jnc 2f
  wrmsr
2:
  movl $1, %eax
  cpuid
  andl $REQUIRED_FEATURES, %edx
  cmpl $REQUIRED_FEATURES, %edx
  jne 9f
  movl $CPUID_EXTENDED_MAX, %eax
  cpuid
  cmpl $CPUID_EXTENDED_FEATURES, %eax
  jb 9f
  movl $CPUID_EXTENDED_FEATURES, %eax
  cpuid
  btl $29, %edx
  jnc 9f
  xorl %eax, %eax
  jmp 10f
9:
  movl $1, %eax
10:
  popl %ebx
  popfl
  ret
  .size check_cpu_support, . - check_cpu_support

/* The memory-encryption bit's position, 0 without one. The status MSR is read only where
 * CPUID reports SEV: elsewhere it does not exist. */
  .type encryption_bit_position, @function
encryption_bit_position:
  pushl %ebx
  movl $CPUID_EXTENDED_MAX, %eax
  cpuid
  cmpl $CPUID_SEV_LEAF, %eax
  jb 1f
  movl $CPUID_SEV_LEAF, %eax
  cpuid
  btl $1, %eax
  jnc 1f
  andl $0x3f, %ebx
  movl $MSR_SEV_STATUS, %ecx
  rdmsr
  btl $0, %eax
  jnc 1f
  movl %ebx, %eax
  popl %ebx
  ret
1:
  xorl %eax, %eax
  popl %ebx
  ret
  .size encryption_bit_position, . - encryption_bit_position

  .code64
  .globl post_copy_start
  .hidden post_copy_start
  .type post_copy_start, @function
post_copy_start:
  /* R15 = page, RBP = base. The page-table pool is not cleared: the early tables stay. */
  leaq __bss_start(%rip), %rdi
  leaq page_table_pool(%rip), %rcx
  subq %rdi, %rcx
  shrq $3, %rcx
  xorl %eax, %eax
  rep stosq
  movq %r15, %rdi
  call decompressor_after_copy
  movq %r15, %rdi
  movq %rbp, %rsi
  call decompressor_main
  cli
  movq %r15, %rsi
  jmp *%rax
  .size post_copy_start, . - post_copy_start

  .section .rodata.head, "a", @progbits
  .globl encryption_bit_message
  .hidden encryption_bit_message
encryption_bit_message:
  .asciz "\r\n\r\nThe memory encryption bit lies below bit 32: no identity map can carry it\r\n\r\n -- System halted"

/* The descriptor table, with the 64-bit register image 16 bytes ahead of it; initialised data,
 * so the copy carries the table as the 32-bit entry loaded it. */
  .section .data.boot_gdt, "aw", @progbits
  .balign 16
  .globl boot_gdt_register64
  .hidden boot_gdt_register64
boot_gdt_register64:
  .word boot_gdt_end - boot_gdt - 1
  .quad boot_gdt - boot_gdt_register64
  .balign 16
  .globl boot_gdt
  .hidden boot_gdt
boot_gdt:
  .word boot_gdt_end - boot_gdt - 1  /* the 32-bit register image in the null slot */
  .long 0
  .word 0
  .quad 0x00cf9a000000ffff  /* 0x08: 32-bit code */
  .quad 0x00af9a000000ffff  /* 0x10: 64-bit code */
  .quad 0x00cf92000000ffff  /* 0x18: data */
  .quad 0x0080890000000000  /* 0x20: 64-bit TSS, two slots */
  .quad 0
boot_gdt_end:

  .section .bss.boot_stack, "aw", @nobits
  .balign 16
  .globl boot_stack
  .hidden boot_stack
boot_stack:
  .skip 0x4000
  .globl boot_stack_end
  .hidden boot_stack_end
boot_stack_end:

#include "sev-entry32.S"

  .section .note.GNU-stack, "", @progbits
