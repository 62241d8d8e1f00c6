/* The test kernel proper: linked at physical 16 MiB and virtual 2^64 - 0x7f000000, as the
 * kernel image's extraction expects, with each segment on its own 2 MiB boundary. The entry in
 * the ELF header is the physical address of test_kernel_entry. */
ENTRY(test_kernel_entry_physical)

KERNEL_VIRTUAL_BASE = 0xffffffff80000000;

PHDRS {
  text PT_LOAD FLAGS(5);    /* R X */
  rodata PT_LOAD FLAGS(4);  /* R */
  data PT_LOAD FLAGS(6);    /* R W */
}

SECTIONS {
  . = KERNEL_VIRTUAL_BASE + 0x1000000;
  _text = .;
  .text : AT(ADDR(.text) - KERNEL_VIRTUAL_BASE) {
    KEEP(*(.text.entry))
    *(.text .text.*)
  } :text

  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - KERNEL_VIRTUAL_BASE) {
    *(.rodata .rodata.*)
    *(.data.rel.ro .data.rel.ro.*)
  } :rodata

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - KERNEL_VIRTUAL_BASE) {
    *(.data .data.*)
  } :data
  .bss : AT(ADDR(.bss) - KERNEL_VIRTUAL_BASE) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  } :data
  _end = .;

  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .note .note.* .comment)
  }
}

test_kernel_entry_physical = test_kernel_entry - KERNEL_VIRTUAL_BASE;
