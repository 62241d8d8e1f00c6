/* The BIOS test loader's entry: a multiboot kernel, entered in 32-bit protected mode with the
 * multiboot magic in EAX and the information block in EBX. */

#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003 /* modules page-aligned, memory map wanted */

  .section .multiboot, "a", @progbits
  .balign 4
  .long MULTIBOOT_MAGIC
  .long MULTIBOOT_FLAGS
  .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

  .text
  .globl loader_start
  .type loader_start, @function
loader_start:
  cli
  cld
  movl $loader_stack_top, %esp
  pushl %ebx
  pushl %eax
  call loader_main
1:
  hlt
  jmp 1b
  .size loader_start, . - loader_start

/* enter_image(entry, page): as the boot protocol enters a 32-bit kernel: flat segments with
 * code at selector 0x10 and data at 0x18, interrupts off, the page in ESI and EBP, EDI, EBX
 * zero. */
  .globl enter_image
  .type enter_image, @function
enter_image:
  movl 4(%esp), %eax
  movl 8(%esp), %esi
  lgdt boot_protocol_gdt_register
  movl $0x18, %ecx
  movl %ecx, %ds
  movl %ecx, %es
  movl %ecx, %fs
  movl %ecx, %gs
  movl %ecx, %ss
  ljmp $0x10, $1f
1:
  xorl %ebp, %ebp
  xorl %edi, %edi
  xorl %ebx, %ebx
  jmp *%eax
  .size enter_image, . - enter_image

/* enter_image_with_pending_nmi(entry, page): as enter_image, from inside an NMI handler with a
 * second NMI sent: the processor holds that one until its next iret, which only the image can
 * execute, so the image takes an NMI at a moment of its own. */
  .globl enter_image_with_pending_nmi
  .type enter_image_with_pending_nmi, @function
enter_image_with_pending_nmi:
  movl 4(%esp), %eax
  movl %eax, pending_entry
  movl 8(%esp), %eax
  movl %eax, pending_page
  movl $nmi_gate_handler, %eax
  movw %ax, nmi_idt + 16
  shrl $16, %eax
  movw %ax, nmi_idt + 22
  movw %cs, %ax
  movw %ax, nmi_idt + 18
  lidt nmi_idt_register
  call send_self_nmi
1:
  hlt
  jmp 1b
  .size enter_image_with_pending_nmi, . - enter_image_with_pending_nmi

  .type nmi_gate_handler, @function
nmi_gate_handler:
  /* NMIs are held from here on: the one sent now waits for an iret. */
  call send_self_nmi
  movl $loader_stack_top, %esp
  pushl pending_page
  pushl pending_entry
  call enter_image
  .size nmi_gate_handler, . - nmi_gate_handler

#define APIC_ICR_LOW 0xfee00300
#define APIC_ICR_HIGH 0xfee00310
#define APIC_ID 0xfee00020
#define ICR_NMI_ASSERT 0x00004400 /* delivery mode NMI, level assert, physical destination */

  .type send_self_nmi, @function
send_self_nmi:
  movl APIC_ID, %eax
  andl $0xff000000, %eax
  movl %eax, APIC_ICR_HIGH
  movl $ICR_NMI_ASSERT, APIC_ICR_LOW
  ret
  .size send_self_nmi, . - send_self_nmi

  .data
  .balign 8
/* Vectors 0-2, the NMI's an interrupt gate into the loader's code segment. */
nmi_idt:
  .quad 0
  .quad 0
  .word 0
  .word 0
  .byte 0
  .byte 0x8e
  .word 0
nmi_idt_end:
nmi_idt_register:
  .word nmi_idt_end - nmi_idt - 1
  .long nmi_idt
pending_entry:
  .long 0
pending_page:
  .long 0

  .section .rodata
  .balign 8
boot_protocol_gdt:
  .quad 0
  .quad 0
  .quad 0x00cf9a000000ffff
  .quad 0x00cf92000000ffff
boot_protocol_gdt_register:
  .word boot_protocol_gdt_register - boot_protocol_gdt - 1
  .long boot_protocol_gdt

  .bss
  .balign 16
  .skip 16384
loader_stack_top:

  .section .note.GNU-stack, "", @progbits
