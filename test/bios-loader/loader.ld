/* The BIOS test loader: one 32-bit ELF at 4 MiB, below where the image decodes (16 MiB up) and
 * above where it copies the image's protected-mode part (1 MiB). */
ENTRY(loader_start)
SECTIONS {
  . = 0x400000;
  .text : {
    KEEP(*(.multiboot))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : {
    *(.bss .bss.*)
    *(COMMON)
  }
  /DISCARD/ : { *(.eh_frame .note .note.* .comment) }
}
