/* The test kernel proper: linked where the kernel image's extraction expects a kernel proper,
 * with each segment on its own boundary. KERNEL_LINK_ADDRESS, KERNEL_VIRTUAL_BASE and
 * KERNEL_ALIGNMENT come from the link command, which reads them from platform/boot-params.h.
 * The entry in the ELF header is the physical address of test_kernel_entry. */
ENTRY(test_kernel_entry_physical)

PHDRS {
  text PT_LOAD FLAGS(5);    /* R X */
  rodata PT_LOAD FLAGS(4);  /* R */
  data PT_LOAD FLAGS(6);    /* R W */
}

SECTIONS {
  . = KERNEL_VIRTUAL_BASE + KERNEL_LINK_ADDRESS;
  _text = .;
  .text : AT(ADDR(.text) - KERNEL_VIRTUAL_BASE) {
    KEEP(*(.text.entry))
    *(.text .text.*)
  } :text

  . = ALIGN(KERNEL_ALIGNMENT);
  .rodata : AT(ADDR(.rodata) - KERNEL_VIRTUAL_BASE) {
    *(.rodata .rodata.*)
    *(.data.rel.ro .data.rel.ro.*)
  } :rodata

  . = ALIGN(KERNEL_ALIGNMENT);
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
