/* The privileged instructions of the 32-bit SEV steps, as calls that the test's simulated
 * hypervisor answers; each keeps every register the instruction keeps. */

  .text
  .code32

  .globl _start
_start:
  andl $-16, %esp
  call start

  .globl probe_wrmsr
probe_wrmsr:
  pushal
  pushl %ecx
  pushl %edx
  pushl %eax
  call hypervisor_wrmsr
  addl $12, %esp
  popal
  ret

  .globl probe_rdmsr
probe_rdmsr:
  pushal
  pushl %ecx
  call hypervisor_rdmsr
  addl $4, %esp
  movl %eax, 28(%esp)
  movl %edx, 20(%esp)
  popal
  ret

  .globl probe_vmgexit
probe_vmgexit:
  pushal
  call hypervisor_vmgexit
  popal
  ret

  .globl probe_lidt
probe_lidt:
  jmp record_lidt

  .globl probe_halt
probe_halt:
  call record_halt

  .globl probe_read_cr0
probe_read_cr0:
  movl simulated_cr0, %ecx
  ret

  .globl probe_write_cr0
probe_write_cr0:
  pushal
  pushl %ecx
  call record_cr0_write
  addl $4, %esp
  popal
  ret

/* The routines that take the running _head in EBP: here the image starts at 0. */
  .globl run_install_vc_idt32
run_install_vc_idt32:
  pushl %ebp
  xorl %ebp, %ebp
  call install_vc_idt32
  popl %ebp
  ret

  .globl run_encryption_bit_check
run_encryption_bit_check:
  pushl %ebp
  xorl %ebp, %ebp
  call check_encryption_bit_works32
  popl %ebp
  ret

/* run_vc_exception(leaf, exit code, registers*): builds the frame the CPU pushes for a #VC at
 * vc_faulting_cpuid, enters the handler with EAX = leaf and sentinels elsewhere, and stores EAX,
 * EBX, ECX, EDX, ESI and EDI as the handler left them. The two bytes there are UD2, not CPUID:
 * a handler that resumes anywhere but after them kills the test. */
  .globl run_vc_exception
run_vc_exception:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  pushfl
  pushl %cs
  pushl $vc_faulting_cpuid
  pushl 12(%ebp)
  movl 8(%ebp), %eax
  movl $0xb0b0b0b0, %ebx
  movl $0xc0c0c0c0, %ecx
  movl $0xd0d0d0d0, %edx
  movl $0x51515151, %esi
  movl $0xd1d1d1d1, %edi
  jmp on_vc_exception32
vc_faulting_cpuid:
  ud2
vc_resumed:
  pushl %edi
  movl 16(%ebp), %edi
  movl %eax, 0(%edi)
  movl %ebx, 4(%edi)
  movl %ecx, 8(%edi)
  movl %edx, 12(%edi)
  movl %esi, 16(%edi)
  popl %eax
  movl %eax, 20(%edi)
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret

  .section .note.GNU-stack, "", @progbits
