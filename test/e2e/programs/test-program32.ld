/* Link layout of the 32-bit test EFI programs: as test-program.ld, with every output section the
 * converter turns into a PE section on a page of its own. The programs need no relocation (the
 * converter refuses one); the dynamic-linking sections a position-independent link adds are kept
 * apart on their own page. */
ENTRY(efi_main)

SECTIONS {
  . = 0x1000;
  .text : ALIGN(0x1000) {
    *(.text .text.*)
  }
  .rodata : ALIGN(0x1000) {
    *(.rodata .rodata.*)
  }
  .data : ALIGN(0x1000) {
    *(.data .data.*)
    *(.data.rel.ro .data.rel.ro.*)
    *(.got .got.plt)
    *(.bss .bss.*)
    *(COMMON)
  }
  .dynamic : ALIGN(0x1000) { *(.dynamic) }
  .dynsym : ALIGN(0x1000) { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .rel.dyn : { *(.rel.dyn .rel.*) }

  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .note .note.* .comment .interp)
  }
}
