/* The 32-bit entry's SEV steps: an IDT whose one gate answers the CPUID that an SEV-ES guest's
 * CPU turns into #VC, over the GHCB MSR protocol (there is no GHCB yet, nor any decoder), and the
 * proof that memory written with paging off reads back the same through the new tables, which
 * carry the encryption bit.
 *
 * Every routine takes EBP = the running _head and reaches its data as offsets from it. The
 * privileged instructions are macros, so that the host tests can assemble the same code again
 * with each of them replaced by a call of a probe. */

#ifndef RDMSR
#define RDMSR rdmsr
#endif
#ifndef WRMSR
#define WRMSR wrmsr
#endif
#ifndef VMGEXIT
#define VMGEXIT .byte 0xf3, 0x0f, 0x01, 0xd9
#endif
#ifndef HLT
#define HLT hlt
#endif
#ifndef READ_CR0_ECX
#define READ_CR0_ECX movl %cr0, %ecx
#endif
#ifndef WRITE_CR0_ECX
#define WRITE_CR0_ECX movl %ecx, %cr0
#endif
#ifndef LIDT_AT_ESP
#define LIDT_AT_ESP lidt (%esp)
#endif

#define VC32_SELECTOR_CODE32 0x08
#define VC32_GATE_TYPE 0x8e00 /* present, ring 0, 32-bit interrupt gate */
#define VC32_VECTOR 29
#define VC32_IDT_LIMIT 255
#define VC32_EXIT_CPUID 0x72
#define VC32_MSR_GHCB 0xc0010130
#define VC32_REQUEST_CPUID 0x004
#define VC32_RESPONSE_CPUID 0x005
#define VC32_RESPONSE_MASK 0x3fffffff /* the code and bits 29-12; 31-30 name the register */
#define VC32_TERMINATE 0x100          /* reason set 0, code 0 */
#define VC32_EXTENDED_MAX 0x80000000
#define VC32_SEV_LEAF 0x8000001f
#define VC32_SEV_SUPPORTED 2
#define VC32_CR0_PROBE 0x80000001 /* paging and protection */

  .text
  .code32

/* Fills the #VC gate and loads the table. Clobbers EAX and EDX. */
  .globl install_vc_idt32
  .hidden install_vc_idt32
  .type install_vc_idt32, @function
install_vc_idt32:
  leal vc_idt32_offset(%ebp), %edx
  leal on_vc_exception32_offset(%ebp), %eax
  movw %ax, (VC32_VECTOR * 8)(%edx)
  movw $VC32_SELECTOR_CODE32, (VC32_VECTOR * 8 + 2)(%edx)
  movw $VC32_GATE_TYPE, (VC32_VECTOR * 8 + 4)(%edx)
  shrl $16, %eax
  movw %ax, (VC32_VECTOR * 8 + 6)(%edx)
  subl $8, %esp
  movw $VC32_IDT_LIMIT, (%esp)
  movl %edx, 2(%esp)
  LIDT_AT_ESP
  addl $8, %esp
  ret
  .size install_vc_idt32, . - install_vc_idt32

/* One register of a CPUID leaf from the hypervisor. EAX = leaf, EDX = register (0 EAX, 1 EBX,
 * 2 ECX, 3 EDX); answers EDX = the value with the carry clear, or the carry set when the
 * response is not a CPUID answer. Clobbers EAX and ECX. */
  .globl msr_protocol_cpuid32
  .hidden msr_protocol_cpuid32
  .type msr_protocol_cpuid32, @function
msr_protocol_cpuid32:
  movl %edx, %ecx
  shll $30, %ecx
  orl $VC32_REQUEST_CPUID, %ecx
  movl %eax, %edx
  movl %ecx, %eax
  movl $VC32_MSR_GHCB, %ecx
  WRMSR
  VMGEXIT
  movl $VC32_MSR_GHCB, %ecx
  RDMSR
  andl $VC32_RESPONSE_MASK, %eax
  cmpl $VC32_RESPONSE_CPUID, %eax
  jne 1f
  clc
  ret
1:
  stc
  ret
  .size msr_protocol_cpuid32, . - msr_protocol_cpuid32

/* The #VC gate's target: CPUID answered by the hypervisor, anything else ends the guest. The
 * frame is the error code (the exit code), EIP, CS, EFLAGS; the saved registers lie below it. */
  .globl on_vc_exception32
  .hidden on_vc_exception32
  .type on_vc_exception32, @function
on_vc_exception32:
  pushl %eax
  pushl %ebx
  pushl %ecx
  pushl %edx
  /* 0: EDX, 4: ECX, 8: EBX, 12: EAX, 16: error code, 20: EIP. */
  cmpl $VC32_EXIT_CPUID, 16(%esp)
  jne vc32_terminate
  movl 12(%esp), %ebx
  movl %ebx, %eax
  xorl %edx, %edx
  call msr_protocol_cpuid32
  jc vc32_terminate
  movl %edx, 12(%esp)
  movl %ebx, %eax
  movl $1, %edx
  call msr_protocol_cpuid32
  jc vc32_terminate
  movl %edx, 8(%esp)
  movl %ebx, %eax
  movl $2, %edx
  call msr_protocol_cpuid32
  jc vc32_terminate
  movl %edx, 4(%esp)
  movl %ebx, %eax
  movl $3, %edx
  call msr_protocol_cpuid32
  jc vc32_terminate
  movl %edx, 0(%esp)

  /* What the entry reads next must not be a hypervisor's fiction of a machine without SEV. */
  cmpl $VC32_EXTENDED_MAX, %ebx
  jne 1f
  cmpl $VC32_SEV_LEAF, 12(%esp)
  jb vc32_terminate
1:
  cmpl $VC32_SEV_LEAF, %ebx
  jne 2f
  testl $VC32_SEV_SUPPORTED, 12(%esp)
  jz vc32_terminate
2:
  popl %edx
  popl %ecx
  popl %ebx
  popl %eax
  addl $4, %esp /* the error code */
  addl $2, (%esp) /* past the CPUID */
  iret
  .size on_vc_exception32, . - on_vc_exception32

  .type vc32_terminate, @function
vc32_terminate:
  movl $VC32_MSR_GHCB, %ecx
  movl $VC32_TERMINATE, %eax
  xorl %edx, %edx
  WRMSR
  VMGEXIT
1:
  HLT
  jmp 1b
  .size vc32_terminate, . - vc32_terminate

/* Paging off, the new tables in CR3: two random words stored now must read back the same with
 * paging on, or the encryption bit in the tables is not the one the memory uses, and the CPU
 * stops without a word. Clobbers EAX, ECX and EDX. */
  .globl check_encryption_bit_works32
  .hidden check_encryption_bit_works32
  .type check_encryption_bit_works32, @function
check_encryption_bit_works32:
1:
  rdrand %eax
  jnc 1b
2:
  rdrand %edx
  jnc 2b
  movl %eax, cbit_probe_word_offset(%ebp)
  movl %edx, (cbit_probe_word_offset + 4)(%ebp)
  READ_CR0_ECX
  pushl %ecx
  movl $VC32_CR0_PROBE, %ecx
  WRITE_CR0_ECX
  cmpl cbit_probe_word_offset(%ebp), %eax
  jne 3f
  cmpl (cbit_probe_word_offset + 4)(%ebp), %edx
  jne 3f
  popl %ecx
  WRITE_CR0_ECX
  ret
3:
  HLT
  jmp 3b
  .size check_encryption_bit_works32, . - check_encryption_bit_works32

/* Initialised data, so that the table is zero however the loader treats the rest. */
  .section .data.vc_idt32, "aw", @progbits
  .balign 8
  .globl vc_idt32
  .hidden vc_idt32
vc_idt32:
  .skip (VC32_IDT_LIMIT + 1)

  .section .note.GNU-stack, "", @progbits
