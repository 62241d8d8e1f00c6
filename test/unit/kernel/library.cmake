# Unit tests of the kernel image's libraries, on the simulated CPU and memory, and the fuzz
# target of the command-line parser.

# corvane_kernel_unit_test(name sources...): a GoogleTest program against the kernel host library.
function(corvane_kernel_unit_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kernel_lib_host kernel_fake_firmware GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# The EFI side's firmware stand-ins (a recording text console).
add_library(kernel_fake_firmware STATIC ${PROJECT_SOURCE_DIR}/test/fake-firmware-kernel/console.cc)
target_link_libraries(kernel_fake_firmware PUBLIC kernel_lib_host corvane_host_flags)

corvane_kernel_unit_test(kernel-library-test
    ${CMAKE_CURRENT_LIST_DIR}/cmdline-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/console-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/format-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/string-lib-test.cc
    ${CMAKE_CURRENT_LIST_DIR}/stub-log-test.cc)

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
endif()
