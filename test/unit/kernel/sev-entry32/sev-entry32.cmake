# The 32-bit entry's SEV steps (kernel/decompressor/sev-entry32.S) assembled once more for this
# host's 32-bit mode, each privileged instruction a call of a probe, and linked with a driver into
# a static i386 program without a C library: it runs the #VC stage and the encryption-bit proof
# against a simulated hypervisor and exits 1 on any mismatch.
set(sev_entry32_dir ${CMAKE_CURRENT_LIST_DIR})
set(sev_entry32_out ${CMAKE_CURRENT_BINARY_DIR}/sev-entry32)
set(sev_entry32_target --target=i686-linux-gnu)
add_custom_command(
    OUTPUT ${sev_entry32_out}/sev-entry32-probed.o
    COMMAND ${CMAKE_COMMAND} -E make_directory ${sev_entry32_out}
    COMMAND ${CMAKE_C_COMPILER} ${sev_entry32_target} -c "-DRDMSR=call probe_rdmsr" "-DWRMSR=call probe_wrmsr"
            "-DVMGEXIT=call probe_vmgexit" "-DHLT=call probe_halt" "-DLIDT_AT_ESP=call probe_lidt"
            "-DREAD_CR0_ECX=call probe_read_cr0" "-DWRITE_CR0_ECX=call probe_write_cr0"
            ${PROJECT_SOURCE_DIR}/kernel/decompressor/sev-entry32.S -o ${sev_entry32_out}/sev-entry32-probed.o
    DEPENDS ${PROJECT_SOURCE_DIR}/kernel/decompressor/sev-entry32.S
    COMMENT "Assembling the 32-bit SEV steps around recording probes"
    VERBATIM)
add_custom_command(
    OUTPUT ${sev_entry32_out}/sev-entry32-test
    COMMAND ${CMAKE_C_COMPILER} ${sev_entry32_target} -c ${sev_entry32_dir}/probes.S -o ${sev_entry32_out}/probes.o
    COMMAND ${CMAKE_CXX_COMPILER} ${sev_entry32_target} -std=c++20 -O1 -ffreestanding -fno-exceptions -fno-rtti
            -fno-pie -Wall -Wextra -Werror -Wshadow -Wconversion -Wsign-conversion -c ${sev_entry32_dir}/driver.cc
            -o ${sev_entry32_out}/driver.o
    # The image starts at 0 here, so each offset from the running image is the symbol itself.
    COMMAND ${CMAKE_CXX_COMPILER} ${sev_entry32_target} -nostdlib -static -fuse-ld=lld
            -Wl,--defsym=vc_idt32_offset=vc_idt32 -Wl,--defsym=on_vc_exception32_offset=on_vc_exception32
            -Wl,--defsym=cbit_probe_word_offset=cbit_probe_word ${sev_entry32_out}/sev-entry32-probed.o
            ${sev_entry32_out}/probes.o ${sev_entry32_out}/driver.o -o ${sev_entry32_out}/sev-entry32-test
    DEPENDS ${sev_entry32_out}/sev-entry32-probed.o ${sev_entry32_dir}/probes.S ${sev_entry32_dir}/driver.cc
    COMMENT "Linking the 32-bit SEV steps' host test"
    VERBATIM)
add_custom_target(sev-entry32-test ALL DEPENDS ${sev_entry32_out}/sev-entry32-test)
add_test(NAME kernel-sev-entry32 COMMAND ${sev_entry32_out}/sev-entry32-test)
set_tests_properties(kernel-sev-entry32 PROPERTIES LABELS unit PASS_REGULAR_EXPRESSION "all cases passed")
