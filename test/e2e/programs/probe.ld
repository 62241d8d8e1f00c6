/* Link layout of the probe: the test programs' layout, each output section padded to the PE
 * file alignment (0x200), so that no section has more raw data in the file than it has memory.
 * The stub's own PE loader refuses such sections, as it refuses base relocations. */
ENTRY(efi_main)

SECTIONS {
  . = 0x1000;
  .text : ALIGN(0x1000) {
    *(.text .text.*)
    . = ALIGN(0x200);
  }
  .rodata : ALIGN(0x1000) {
    *(.rodata .rodata.*)
    . = ALIGN(0x200);
  }
  .data : ALIGN(0x1000) {
    *(.data .data.*)
    *(.data.rel.ro .data.rel.ro.*)
    *(.got .got.plt)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(0x200);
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
