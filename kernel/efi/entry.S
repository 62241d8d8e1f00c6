/* The EFI entries of the kernel image. The PE entry takes the firmware's Microsoft x64
 * convention, the 64-bit handover entry System V; both go on to efi_stub_entry (System V), which
 * never returns. The two 32-bit entries for 32-bit firmware only say that this image does not run
 * there and return EFI_UNSUPPORTED to their caller. */

#define EFI_UNSUPPORTED_32 0x80000003
#define CONOUT_32 0x2c         /* ConOut in the 32-bit system table */
#define OUTPUT_STRING_32 0x04  /* OutputString in the 32-bit text output protocol */

  .text
  .globl kernel_pe_entry
  .hidden kernel_pe_entry
  .type kernel_pe_entry, @function
kernel_pe_entry:
  /* RCX image handle, RDX system table; no page. A PE load has zero-filled the data already. */
  movq %rcx, %rdi
  movq %rdx, %rsi
  xorl %edx, %edx
  andq $-16, %rsp
  call efi_stub_entry
  ud2
  .size kernel_pe_entry, . - kernel_pe_entry

/* The 32-bit handover entry and the 64-bit one 0x200 after it, as the setup header names them. */
  .section .text.efi_handover, "ax", @progbits
  .balign 16
  .code32
  .globl mixed_mode_handover_entry
  .hidden mixed_mode_handover_entry
  .type mixed_mode_handover_entry, @function
mixed_mode_handover_entry:
  /* cdecl: handle, system table, page; the system table is where compat_entry expects it. */
  jmp compat_entry
  .size mixed_mode_handover_entry, . - mixed_mode_handover_entry

  .globl compat_entry
  .hidden compat_entry
  .type compat_entry, @function
compat_entry:
  /* cdecl: 4(%esp) image handle, 8(%esp) system table. */
  pushl %ebx
  movl 12(%esp), %eax
  testl %eax, %eax
  jz 1f
  movl CONOUT_32(%eax), %ebx
  testl %ebx, %ebx
  jz 1f
  call 2f
2:
  popl %eax
  leal (compat_unsupported_message - 2b)(%eax), %eax
  pushl %eax
  pushl %ebx
  call *OUTPUT_STRING_32(%ebx)
  addl $8, %esp
1:
  movl $EFI_UNSUPPORTED_32, %eax
  popl %ebx
  ret
  .size compat_entry, . - compat_entry

  .org mixed_mode_handover_entry + 0x200, 0xcc
  .code64
  .globl kernel_handover_entry
  .hidden kernel_handover_entry
  .type kernel_handover_entry, @function
kernel_handover_entry:
  /* RDI image handle, RSI system table, RDX page. The loader copied the file, so the
   * zero-initialised data holds whatever lay there: clear it before any global is used. */
  movq %rdi, %r8
  movq %rdx, %r9
  leaq __bss_start(%rip), %rdi
  leaq _end(%rip), %rcx
  subq %rdi, %rcx
  xorl %eax, %eax
  cld
  rep stosb
  movq %r8, %rdi
  movq %r9, %rdx
  andq $-16, %rsp
  call efi_stub_entry
  ud2
  .size kernel_handover_entry, . - kernel_handover_entry

  .section .note.GNU-stack, "", @progbits
