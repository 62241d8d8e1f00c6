# Unit tests of the kernel image: every test/unit/kernel/*-test.cc is one file of kernel-unit-test,
# the libraries of the EFI side and the decompressor on the simulated CPU and memory against the
# kernel's fake firmware, with extraction and the test kernel image's own payload linked in as the
# image links them. The image builder and checker have their test in image.cmake.

# corvane_kernel_unit_test(NAME SOURCES ... LIBRARIES ... [DEFINITIONS ...] [DEPENDS target...]):
# a GoogleTest program of the kernel image's tests.
function(corvane_kernel_unit_test name)
  cmake_parse_arguments(KT "" "" "SOURCES;LIBRARIES;DEFINITIONS;DEPENDS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_LIBRARIES} corvane_host_flags GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ${KT_DEFINITIONS})
  if(KT_DEPENDS)
    add_dependencies(${name} ${KT_DEPENDS})
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# What the tests read from the build: the test kernel proper and the image built around it.
set(TEST_KERNEL_DEFINITIONS
    TEST_KERNEL_IMAGE_PATH="${PROJECT_BINARY_DIR}/test-kernel.img"
    TEST_KERNEL_PROPER_PATH="${PROJECT_BINARY_DIR}/test-kernel-proper.elf"
    TEST_KERNEL_IMAGE_ELF_PATH="$<TARGET_FILE:test-kernel.elf>"
    TEST_KERNEL_VERSION="corvane test kernel ${PROJECT_VERSION}")

# The image's tools use the host's libzstd, whose names are those of the freestanding build the
# other tests link: their test is a program of its own.
file(GLOB KERNEL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*-test.cc)
list(REMOVE_ITEM KERNEL_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/image-test.cc)
file(GLOB KERNEL_TEST_BUILDER_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/test/unit/builders/kernel-*.cc)
set(test_kernel_payload_object ${PROJECT_BINARY_DIR}/test/kernel-proper/test-kernel.d/payload.o)
set_source_files_properties(${test_kernel_payload_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
# The exception entry stubs once more, renamed, around a recording handler (idt-entry-test.cc).
set(idt_entry_probe_object ${CMAKE_CURRENT_BINARY_DIR}/idt-entry-probe.o)
add_custom_command(
    OUTPUT ${idt_entry_probe_object}
    COMMAND ${CMAKE_C_COMPILER} -c -Dpage_fault_entry=probe_page_fault_entry -Dnmi_entry=probe_nmi_entry
            -Dearly_vc_entry=probe_early_vc_entry -Dvc_entry=probe_vc_entry -Don_boot_page_fault=probe_handler
            -Dtally_nmi=probe_handler -Don_early_vc_exception=probe_handler -Don_vc_exception=probe_handler
            ${PROJECT_SOURCE_DIR}/kernel/decompressor/idt-entry.S -o ${idt_entry_probe_object}
    DEPENDS ${PROJECT_SOURCE_DIR}/kernel/decompressor/idt-entry.S
    COMMENT "Assembling the exception entries around a recording handler"
    VERBATIM)
set_source_files_properties(${idt_entry_probe_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
# The TDCALL wrappers once more, renamed, with the instruction replaced by a call of a probe that
# records and clobbers registers (tdcall-contract-test.cc).
set(tdcall_probe_object ${CMAKE_CURRENT_BINARY_DIR}/tdcall-probe.o)
add_custom_command(
    OUTPUT ${tdcall_probe_object}
    COMMAND ${CMAKE_C_COMPILER} -c -Dtdcall_with_regs=probe_tdcall_with_regs
            -Dtdvmcall_with_regs=probe_tdvmcall_with_regs "-DTDCALL_INSTRUCTION=call tdcall_instruction_probe"
            ${PROJECT_SOURCE_DIR}/kernel/decompressor/tdcall.S -o ${tdcall_probe_object}
    DEPENDS ${PROJECT_SOURCE_DIR}/kernel/decompressor/tdcall.S
    COMMENT "Assembling the TDCALL wrappers around a recording probe"
    VERBATIM)
set_source_files_properties(${tdcall_probe_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
# The SEV guest's VMGEXIT wrappers once more, renamed, with the instruction replaced by a call to
# a recording probe (vmgexit-contract-test.cc).
add_library(sev_vmgexit_probe OBJECT ${PROJECT_SOURCE_DIR}/kernel/decompressor/cpu-sev-x86.cc)
target_compile_definitions(sev_vmgexit_probe PRIVATE SEV_VMGEXIT_PROBE="vmgexit_probe")
target_link_libraries(sev_vmgexit_probe PRIVATE corvane_host_flags)
corvane_kernel_unit_test(kernel-unit-test
    SOURCES ${KERNEL_TEST_SOURCES} ${KERNEL_TEST_BUILDER_SOURCES} $<TARGET_OBJECTS:sev_vmgexit_probe>
            ${PROJECT_SOURCE_DIR}/kernel/decompressor/payload.cc ${test_kernel_payload_object}
            ${idt_entry_probe_object} ${tdcall_probe_object}
    LIBRARIES fake_firmware fake_firmware_gtest kernel_extract_host kernel_lib_host kernel_elf_file
    DEFINITIONS ${TEST_KERNEL_DEFINITIONS}
    DEPENDS test-kernel)

# The EFI side reaches the firmware's tables through its one firmware-call layer.
add_test(NAME kernel-firmware-layer-check
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check-firmware-layer.py ${PROJECT_SOURCE_DIR}/kernel/efi)
set_tests_properties(kernel-firmware-layer-check PROPERTIES LABELS unit)

# printf-style checking of the log and format functions: each source in format-check/ is
# compiled on its own; right-formats.cc must compile, every other must fail with the message
# named here (so that it fails for the reason it shows).
set(format_check_cases
    "right-formats|"
    "wrong-argument|format specifies type 'int'"
    "wrong-snprintf-argument|format specifies type 'char \\*'"
    "wrong-utf16-format|format_must_hold_one_ls_and_nothing_else")
foreach(format_case ${format_check_cases})
  string(REPLACE "|" ";" format_case "${format_case}")
  list(GET format_case 0 name)
  list(GET format_case 1 expected)
  add_test(NAME kernel-format-check-${name}
      COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR}
              ${CMAKE_CURRENT_LIST_DIR}/format-check/${name}.cc)
  set_tests_properties(kernel-format-check-${name} PROPERTIES LABELS unit)
  if(expected)
    set_tests_properties(kernel-format-check-${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/insn-oracle.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/sev-entry32/sev-entry32.cmake)
