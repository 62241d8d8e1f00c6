/* The stub's layout in small: page-aligned sections in this order, .bss after .data. */
ENTRY(efi_main)
SECTIONS {
  .text ALIGN(4096) : { *(.text .text.*) }
  .rodata ALIGN(4096) : { *(.rodata .rodata.*) }
  .data ALIGN(4096) : { *(.data .data.*) *(.got .got.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  .sbat ALIGN(4096) : { KEEP(*(.sbat)) }
  .cvmagic ALIGN(4096) : { KEEP(*(.cvmagic)) }
}
