# The kernel image's libraries: string, memory and command-line library, early console, formatter
# and the EFI side. The same sources build the image (kernel/image.cmake) and, with the simulated
# CPU and memory, a host library for tests and fuzzers.

# The EFI side is one file per concern; all of them build both ways.
file(GLOB KERNEL_EFI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/efi/*.cc)
set(KERNEL_LIBRARY_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/acpi.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/cmdline.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/console.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/decompressor-state.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/encryption-state.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/format.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/identity-map.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/idt.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/insn-attributes.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/insn-decoder.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/main.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/memory-acceptance.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/paging-levels.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/placement-limits.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/random-placement.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/sev-guest.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/sev-snp.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/sev-startup.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/snp-acceptance.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/string-lib.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/tdx-guest.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/trampoline.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/vc-handler.cc
    ${KERNEL_EFI_SOURCES})

# Linked only into the image: the privileged instructions, the identity map of physical memory
# and the C names of the string primitives (on the host these are the C library's).
set(KERNEL_FIRMWARE_ONLY_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/cpu-x86.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/cpu-sev-x86.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/image-extent-linked.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/physical-memory-identity.cc
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/string-builtins.cc)

# Added to CORVANE_FIRMWARE_CFLAGS for every source of the image: the decompressor runs with SSE
# off, and nothing sets up a stack-protector canary. (CORVANE_FIRMWARE_CFLAGS already carries
# -fpie: the image is position-independent with no run-time relocations.)
set(KERNEL_FIRMWARE_COMPILE_OPTIONS -mgeneral-regs-only -fno-stack-protector -O2)

# The host replacements of the image-only seams.
set(KERNEL_HOST_SEAM_SOURCES
    ${PROJECT_SOURCE_DIR}/test/sim-cpu/kernel-cpu.cc
    ${PROJECT_SOURCE_DIR}/test/sim-cpu/kernel-image-extent.cc
    ${PROJECT_SOURCE_DIR}/test/sim-cpu/kernel-memory.cc
    ${PROJECT_SOURCE_DIR}/test/sim-cpu/tdx-module.cc
    ${PROJECT_SOURCE_DIR}/test/sim-cpu/kernel-sev-machine.cc)

# The exception entry stubs: plain x86-64 ELF, the same object in the image and on the host.
set(kernel_idt_entry_object ${CMAKE_CURRENT_BINARY_DIR}/idt-entry.o)
add_custom_command(
    OUTPUT ${kernel_idt_entry_object}
    COMMAND ${CMAKE_C_COMPILER} -c ${CMAKE_CURRENT_LIST_DIR}/decompressor/idt-entry.S -o ${kernel_idt_entry_object}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/decompressor/idt-entry.S
    COMMENT "Assembling the decompressor's exception entries"
    VERBATIM)
set_source_files_properties(${kernel_idt_entry_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
add_custom_target(kernel-idt-entry DEPENDS ${kernel_idt_entry_object})
set(KERNEL_IDT_ENTRY_OBJECT ${kernel_idt_entry_object})
set(KERNEL_IDT_ENTRY_OBJECT ${kernel_idt_entry_object} PARENT_SCOPE)

add_library(kernel_lib_host STATIC ${KERNEL_LIBRARY_SOURCES} ${KERNEL_HOST_SEAM_SOURCES} ${kernel_idt_entry_object})
target_link_libraries(kernel_lib_host PUBLIC corvane_host_flags)

set(KERNEL_LIBRARY_SOURCES ${KERNEL_LIBRARY_SOURCES} PARENT_SCOPE)
set(KERNEL_FIRMWARE_ONLY_SOURCES ${KERNEL_FIRMWARE_ONLY_SOURCES} PARENT_SCOPE)
set(KERNEL_FIRMWARE_COMPILE_OPTIONS ${KERNEL_FIRMWARE_COMPILE_OPTIONS} PARENT_SCOPE)
set(KERNEL_HOST_SEAM_SOURCES ${KERNEL_HOST_SEAM_SOURCES} PARENT_SCOPE)
