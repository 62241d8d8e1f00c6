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
