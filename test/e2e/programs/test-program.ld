/* Link layout of the test EFI programs: the stub's layout without its marker sections. Each
 * output section becomes one PE section, page-aligned; the first page holds the PE headers. */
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
  /* Only the converter reads these: relocations become the PE base-relocation table. */
  .dynamic : ALIGN(0x1000) { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .rela.dyn : { *(.rela.dyn .rela.*) }

  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .note .note.* .comment .interp)
  }
}
