/* The EFI entries of the kernel image. The PE entry takes the firmware's Microsoft x64
 * convention, the 64-bit handover entry System V; both go on to efi_stub_entry (System V), which
 * never returns. The two 32-bit entries for 32-bit firmware enter long mode with page tables of
 * their own (mixed mode) and go on to efi_mixed_mode_entry; every firmware call then goes back to
 * 32-bit protected mode through call_32bit_firmware. */

#define EFI_UNSUPPORTED_32 0x80000003
#define MSR_EFER 0xc0000080
#define EFER_LME 8
#define CR0_PG 31
#define CR4_PAE 0x20
#define LARGE_PAGE_FLAGS 0x83  /* present, writable, 2 MiB */
#define TABLE_FLAGS 0x03       /* present, writable */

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
  /* cdecl: 4(%esp) handle, 8(%esp) system table, 12(%esp) page. The loader copied the file, so
   * the zero-initialised data holds whatever lay there: clear it first. */
  cli
  cld
  call 1f
1:
  popl %edx
  leal (__bss_start - 1b)(%edx), %edi
  leal (_end - 1b)(%edx), %ecx
  subl %edi, %ecx
  xorl %eax, %eax
  rep stosb
  movl 12(%esp), %esi
  addl $4, %esp
  jmp mixed_mode_start
  .size mixed_mode_handover_entry, . - mixed_mode_handover_entry

  .globl compat_entry
  .hidden compat_entry
  .type compat_entry, @function
compat_entry:
  /* cdecl: 4(%esp) image handle, 8(%esp) system table. Leaf 0x80000001 is read only where the
   * highest extended leaf reaches it; without long mode nothing but EBX is touched, and that is
   * restored. */
  pushl %ebx
  movl $0x80000000, %eax
  cpuid
  cmpl $0x80000001, %eax
  jb 2f
  movl $0x80000001, %eax
  cpuid
  btl $29, %edx
  jnc 2f
  popl %ebx
  addl $4, %esp
  xorl %esi, %esi
  jmp mixed_mode_start
2:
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


/* Mixed mode, from either 32-bit entry: (%esp) image handle, 4(%esp) system table, ESI page. */
  .text
  .code32
  .type mixed_mode_start, @function
mixed_mode_start:
  cli
  cld
  movl %esp, %edi
  call 1f
1:
  popl %ebx
  /* A copy of the firmware's GDT with a 64-bit code descriptor appended, on the stack (which
   * stays in use for the whole run); its selector is the rounded size of the firmware's table. */
  subl $8, %esp
  sgdt (%esp)
  movzwl (%esp), %ecx
  movl 2(%esp), %edx
  addl $8, %esp
  incl %ecx
  andl $-8, %ecx
  movl %esp, %eax
  subl %ecx, %eax
  subl $16, %eax
  andl $-16, %eax
  movl %eax, %esp
  pushl %esi
  pushl %edi
  pushl %ecx
  movl %edx, %esi
  movl %eax, %edi
  rep movsb
  popl %ecx
  popl %edi
  popl %esi
  movl $0x0000ffff, (%eax,%ecx)
  movl $0x00af9b00, 4(%eax,%ecx)
  movl %ecx, %ebp
  leal 7(%ecx), %edx
  subl $8, %esp
  movw %dx, 2(%esp)
  movl %eax, 4(%esp)
  lgdt 2(%esp)
  addl $8, %esp
  /* The way back from firmware calls: the 32-bit half under the firmware's code selector. */
  leal (call_32bit_half - 1b)(%ebx), %eax
  movl %eax, (firmware_call_target - 1b)(%ebx)
  movw %cs, (firmware_call_target + 4 - 1b)(%ebx)
  /* Paging off, then an identity map of 0-4 GiB in 2 MiB pages. */
  movl %cr0, %eax
  btrl $CR0_PG, %eax
  movl %eax, %cr0
  pushl %esi
  leal (mixed_mode_page_tables - 1b)(%ebx), %esi
  xorl %ecx, %ecx
2:
  movl %ecx, %eax
  shll $21, %eax
  orl $LARGE_PAGE_FLAGS, %eax
  movl %eax, (%esi,%ecx,8)
  movl $0, 4(%esi,%ecx,8)
  incl %ecx
  cmpl $2048, %ecx
  jb 2b
  leal 0x4000(%esi), %edx
  xorl %ecx, %ecx
3:
  movl %ecx, %eax
  shll $12, %eax
  addl %esi, %eax
  orl $TABLE_FLAGS, %eax
  movl %eax, (%edx,%ecx,8)
  movl $0, 4(%edx,%ecx,8)
  incl %ecx
  cmpl $4, %ecx
  jb 3b
  leal 0x5000(%esi), %eax
  orl $TABLE_FLAGS, %edx
  movl %edx, (%eax)
  movl $0, 4(%eax)
  movl %eax, %cr3
  popl %esi
  call enable_long_mode_32
  pushl %ebp
  leal (mixed_mode_64 - 1b)(%ebx), %eax
  pushl %eax
  lretl
  .code64
mixed_mode_64:
  /* The upper halves are not defined after the switch: take every value zero-extended. */
  movl %esp, %esp
  movl %edi, %eax
  movl %esi, %edx
  movl 4(%rax), %esi
  movl (%rax), %edi
  andq $-16, %rsp
  call efi_mixed_mode_entry
  ud2
  .size mixed_mode_start, . - mixed_mode_start

/* 32-bit: PAE, EFER.LME, interrupts off, paging on; the CPU is then in compatibility mode under
 * the tables in CR3. Clobbers EAX, ECX, EDX. */
  .code32
  .type enable_long_mode_32, @function
enable_long_mode_32:
  movl %cr4, %eax
  orl $CR4_PAE, %eax
  movl %eax, %cr4
  movl $MSR_EFER, %ecx
  rdmsr
  btsl $EFER_LME, %eax
  wrmsr
  cli
  movl %cr0, %eax
  btsl $CR0_PG, %eax
  movl %eax, %cr0
  ret
  .size enable_long_mode_32, . - enable_long_mode_32

/* call_32bit_firmware (System V): EDI function, RSI RDX RCX R8 R9 and three stack words the
 * arguments. The 64-bit half lays them out as 32-bit words and far-calls the 32-bit half, which
 * leaves long mode, calls the function and comes back. Registers whose upper halves 32-bit code
 * does not keep are saved here. */
  .code64
  .globl call_32bit_firmware
  .hidden call_32bit_firmware
  .type call_32bit_firmware, @function
call_32bit_firmware:
  pushq %rbp
  movq %rsp, %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $40, %rsp
  movl %esi, 0(%rsp)
  movl %edx, 4(%rsp)
  movl %ecx, 8(%rsp)
  movl %r8d, 12(%rsp)
  movl %r9d, 16(%rsp)
  movl 16(%rbp), %eax
  movl %eax, 20(%rsp)
  movl 24(%rbp), %eax
  movl %eax, 24(%rsp)
  movl 32(%rbp), %eax
  movl %eax, 28(%rsp)
  movl %esp, %esi
  cli
  lcall *firmware_call_target(%rip)
  movl %esp, %esp
  movl %eax, %eax
  addq $40, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size call_32bit_firmware, . - call_32bit_firmware

  .code32
  .type call_32bit_half, @function
call_32bit_half:
  /* ESI the argument words, EDI the function. Interrupts stay off until the firmware itself
   * turns them on inside the call. */
  pushl %ebp
  movl %esp, %ebp
  pushl 28(%esi)
  pushl 24(%esi)
  pushl 20(%esi)
  pushl 16(%esi)
  pushl 12(%esi)
  pushl 8(%esi)
  pushl 4(%esi)
  pushl 0(%esi)
  movl %cr0, %eax
  btrl $CR0_PG, %eax
  movl %eax, %cr0
  movl $MSR_EFER, %ecx
  rdmsr
  btrl $EFER_LME, %eax
  wrmsr
  call *%edi
  movl %eax, %esi
  call enable_long_mode_32
  movl %esi, %eax
  movl %ebp, %esp
  popl %ebp
  lretl
  .size call_32bit_half, . - call_32bit_half

  .section .note.GNU-stack, "", @progbits
