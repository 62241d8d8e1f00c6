/* Link layout of the kernel image's own code. The image is loaded as a PE image with base 0, so
 * every address here is also the offset in the image file that the image builder writes: the
 * protected-mode part starts at 0x5000 below the setup area, then ".sbat" and ".data" follow on
 * their own pages. The code is position-independent and may carry no run-time relocation; the
 * builder refuses an ELF that has one.
 *
 * No entry symbol: the entries are placed by section, and the builder takes their offsets from
 * their symbols. Nothing is garbage-collected, so code that later entries reach stays in. */

SECTIONS {
  . = 0x5000;
  .text : {
    _head = .;
    /* The 32-bit protected-mode entry is the first byte, the 64-bit entry 0x200 after it. */
    KEEP(*(.head.text.protected_mode))
    . = _head + 0x200;
    KEEP(*(.head.text.long_mode))
    /* The kernel proper's constants record and its payload, before the rest of the code, so the
     * decompressor above the payload survives decoding into the region below it. */
    . = ALIGN(64);
    KEEP(*(.kernel_proper))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(16);
    kernel_info = .;
    LONG(0x506f544b)  /* "KToP" */
    LONG(0x10)        /* size of the fixed part */
    LONG(0x10)        /* total size */
    LONG(0x8000000a)  /* highest extra-data type understood, with the indirect flag */
    . = ALIGN(0x1000);
  }
  .sbat : {
    KEEP(*(.sbat))
    . = ALIGN(0x1000);
  }
  .data : {
    *(.data .data.*)
    /* Kept with the data so a pointer that needs a relocation cannot hide in a section the
     * builder ignores: the relocation check sees it and fails the build. */
    *(.data.rel.ro .data.rel.ro.*)
    *(.got .got.plt)
  }
  .bss (NOLOAD) : {
    /* The handover entry clears from here: a loader that copies the file leaves it undefined.
     * The decompressor road copies the image only up to here, and its stack comes first. */
    . = ALIGN(64);
    __bss_start = .;
    KEEP(*(.bss.boot_stack))
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(0x1000);
    /* The page-table pool, then the one table page of the paging switch; after the copy only
     * what lies before the pool is cleared, so the early tables the 32-bit entry built at the
     * pool's start stay valid. */
    page_table_pool = .;
    . += 0x20000;
    paging_switch_table_page = .;
    . += 0x1000;
  }
  _end = .;

  /* What the start-up path reads as plain numbers: its 32-bit code has no RIP-relative
   * addressing, so it reaches its data as offsets from the running _head. */
  decompressor_copied_span = ABSOLUTE(__bss_start - _head);
  decompressor_image_span = ABSOLUTE(_end - _head);
  page_pool_offset = ABSOLUTE(page_table_pool - _head);
  /* An ELF without the start-up path (the build's own samples) links without them. */
  boot_stack_top_offset = DEFINED(boot_stack_end) ? ABSOLUTE(boot_stack_end - _head) : 0;
  boot_gdt_offset = DEFINED(boot_gdt) ? ABSOLUTE(boot_gdt - _head) : 0;
  long_mode_entry_offset = DEFINED(long_mode_entry) ? ABSOLUTE(long_mode_entry - _head) : 0x200;
  post_copy_start_offset = DEFINED(post_copy_start) ? ABSOLUTE(post_copy_start - _head) : 0;
  guest_encryption_status_offset = DEFINED(guest_encryption_status) ? ABSOLUTE(guest_encryption_status - _head) : 0;
  vc_idt32_offset = DEFINED(vc_idt32) ? ABSOLUTE(vc_idt32 - _head) : 0;
  on_vc_exception32_offset = DEFINED(on_vc_exception32) ? ABSOLUTE(on_vc_exception32 - _head) : 0;
  cbit_probe_word_offset = DEFINED(cbit_probe_word) ? ABSOLUTE(cbit_probe_word - _head) : 0;
  encryption_bit_message_offset = DEFINED(encryption_bit_message) ? ABSOLUTE(encryption_bit_message - _head) : 0;
  ASSERT(long_mode_entry_offset == 0x200, "the 64-bit entry must lie 0x200 after the 32-bit one")
  ASSERT(!DEFINED(boot_stack) || boot_stack == __bss_start, "the boot stack must open the zero-initialised data")

  /* What a static position-independent link adds; the builder reads them only to prove that
   * nothing needs relocating and leaves them out of the image file. */
  .dynamic : ALIGN(0x1000) { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .rela.dyn : { *(.rela.dyn .rela.*) }
  .relr.dyn : { *(.relr.dyn) }

  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .note .note.* .comment .interp)
  }
}
