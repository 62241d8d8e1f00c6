/* Link layout of corvane-stub. Each output section becomes one PE section of the same name, so
 * every one starts on its own page; the first page is left for the PE headers. */
ENTRY(stub_pe_entry)

/* The compiler's stack protector and the C library names the stub provides itself. */
__stack_chk_guard = stack_canary;
__stack_chk_fail = stack_check_failed;
PROVIDE_HIDDEN(__executable_start = ADDR(.text));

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
  .sbat : ALIGN(0x1000) {
    KEEP(*(.sbat))
  }
  .cvmagic : ALIGN(0x1000) {
    KEEP(*(.cvmagic))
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
