# Unit tests of the kernel image's libraries, on the simulated CPU and memory, and the fuzz
# target of the command-line parser.

# corvane_kernel_unit_test(name sources...): a GoogleTest program against the kernel host library.
function(corvane_kernel_unit_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kernel_lib_host fake_firmware fake_firmware_gtest GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

corvane_kernel_unit_test(kernel-library-test
    ${CMAKE_CURRENT_LIST_DIR}/cmdline-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/console-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/format-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/string-lib-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/stub-log-test.cc)

# What the EFI side takes in: options and the command line from the load options, the initrd,
# and the firmware state records.
corvane_kernel_unit_test(kernel-efi-inputs-test
    ${CMAKE_CURRENT_LIST_DIR}/initrd-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/load-options-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/measure-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/random-seed-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/secure-boot-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/smbios-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/stub-options-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tpm-log-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/video-option-test.cc
    ${PROJECT_SOURCE_DIR}/test/unit/builders/kernel-load-option-builder.cc
    ${PROJECT_SOURCE_DIR}/test/unit/builders/kernel-tcg-log-builder.cc)

# Placement, the exit from boot services and the main sequence. The main sequence runs to the
# jump with the test kernel image's own payload, linked in as the image links it.
set(test_kernel_payload_object ${PROJECT_BINARY_DIR}/test/kernel-proper/test-kernel.d/payload.o)
set_source_files_properties(${test_kernel_payload_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
corvane_kernel_unit_test(kernel-efi-boot-test
    ${CMAKE_CURRENT_LIST_DIR}/config-table-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/e820-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/exit-boot-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kernel-protection-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/memory-map-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/page-allocation-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/random-slot-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/stub-entry-test.cc
    ${PROJECT_SOURCE_DIR}/kernel/decompressor/payload.cc
    ${test_kernel_payload_object})
target_link_libraries(kernel-efi-boot-test PRIVATE kernel_extract_host kernel_elf_file)
target_compile_definitions(kernel-efi-boot-test PRIVATE
    TEST_KERNEL_PROPER_PATH="${PROJECT_BINARY_DIR}/test-kernel-proper.elf")
add_dependencies(kernel-efi-boot-test test-kernel)

if(CORVANE_FUZZ)
  set(CORVANE_FUZZ_RUNS 20000 CACHE STRING "Inputs each fuzz target tries under CTest")
  set(KERNEL_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_library(kernel_lib_fuzz STATIC ${KERNEL_LIBRARY_SOURCES} ${KERNEL_HOST_SEAM_SOURCES})
  target_include_directories(kernel_lib_fuzz PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(kernel_lib_fuzz PUBLIC ${KERNEL_FUZZ_FLAGS} -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
  target_link_libraries(kernel_lib_fuzz PUBLIC corvane_warnings)

  add_executable(kernel-cmdline-fuzz ${PROJECT_SOURCE_DIR}/test/fuzz/kernel-cmdline-fuzz.cc)
  target_link_libraries(kernel-cmdline-fuzz PRIVATE kernel_lib_fuzz)
  target_link_options(kernel-cmdline-fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  add_test(NAME kernel-cmdline-fuzz COMMAND kernel-cmdline-fuzz -runs=${CORVANE_FUZZ_RUNS} -seed=1)
  set_tests_properties(kernel-cmdline-fuzz PROPERTIES LABELS fuzz)

  add_executable(kernel-options-fuzz ${PROJECT_SOURCE_DIR}/test/fuzz/kernel-options-fuzz.cc)
  target_link_libraries(kernel-options-fuzz PRIVATE kernel_lib_fuzz)
  target_link_options(kernel-options-fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  add_test(NAME kernel-options-fuzz COMMAND kernel-options-fuzz -runs=${CORVANE_FUZZ_RUNS} -seed=1)
  set_tests_properties(kernel-options-fuzz PROPERTIES LABELS fuzz)
endif()
