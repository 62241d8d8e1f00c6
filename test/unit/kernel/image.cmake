# Tests of the kernel image: the image builder and checker on the built test kernel image,
# extraction on the host against that image's payload and hand-made ones, the extraction fuzz
# target, and the zstd benchmark (built, not run as a test).

set(test_kernel_image ${PROJECT_BINARY_DIR}/test-kernel.img)
set(test_kernel_proper ${PROJECT_BINARY_DIR}/test-kernel-proper.elf)
set(test_kernel_definitions
    TEST_KERNEL_IMAGE_PATH="${test_kernel_image}"
    TEST_KERNEL_PROPER_PATH="${test_kernel_proper}"
    TEST_KERNEL_IMAGE_ELF_PATH="$<TARGET_FILE:test-kernel.elf>"
    TEST_KERNEL_VERSION="corvane test kernel ${PROJECT_VERSION}")

# Builder and checker: host libzstd, no freestanding code.
add_executable(kernel-image-test
    ${CMAKE_CURRENT_LIST_DIR}/image-test.cc
    ${PROJECT_SOURCE_DIR}/test/unit/builders/elf-builder.cc)
target_link_libraries(kernel-image-test PRIVATE kernel_image_tools corvane_host_flags GTest::gtest_main)
target_compile_definitions(kernel-image-test PRIVATE ${test_kernel_definitions})
add_dependencies(kernel-image-test test-kernel)
gtest_discover_tests(kernel-image-test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

# Extraction: the freestanding zstd build on the simulated CPU; never the host's libzstd, whose
# names are the same.
add_executable(kernel-extract-test
    ${CMAKE_CURRENT_LIST_DIR}/extract-test.cc
    ${PROJECT_SOURCE_DIR}/test/unit/builders/kernel-payload-builder.cc)
target_link_libraries(kernel-extract-test PRIVATE kernel_extract_host kernel_elf_file GTest::gtest_main)
target_compile_definitions(kernel-extract-test PRIVATE ${test_kernel_definitions})
add_dependencies(kernel-extract-test test-kernel)
gtest_discover_tests(kernel-extract-test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

# The build's relocation check: an image ELF with a pointer in a static initialiser is refused.
set(relocation_sample ${CMAKE_CURRENT_BINARY_DIR}/image-relocation-sample.elf)
add_custom_command(
    OUTPUT ${relocation_sample}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fpie -fvisibility=hidden
            -nostdlib -static-pie -fuse-ld=lld -Wl,--entry=0 -Wl,-z,norelro
            -Wl,-T,${PROJECT_SOURCE_DIR}/kernel/image.ld -o ${relocation_sample}
            ${CMAKE_CURRENT_LIST_DIR}/image-relocation-sample.cc
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/image-relocation-sample.cc ${PROJECT_SOURCE_DIR}/kernel/image.ld
    COMMENT "Linking an image ELF that needs a run-time relocation"
    VERBATIM)
add_custom_target(kernel-image-relocation-sample ALL DEPENDS ${relocation_sample})
add_test(NAME kernel-image-builder-refuses-relocations
    COMMAND kernel-image-builder write --image-elf ${relocation_sample} --output ${CMAKE_CURRENT_BINARY_DIR}/refused.img)
set_tests_properties(kernel-image-builder-refuses-relocations PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "image ELF needs run-time relocations: \\.rela\\.dyn")

# How the image is recognised: `file` names the boot header first, as for any image
# of this boot protocol, and with -k also the PE32+ EFI application.
find_program(CORVANE_FILE_COMMAND file REQUIRED)
add_test(NAME kernel-image-file-type COMMAND ${CORVANE_FILE_COMMAND} -k ${test_kernel_image})
set_tests_properties(kernel-image-file-type PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "PE32\\+ executable \\(EFI application\\) x86-64")

if(CORVANE_FUZZ)
  set(kernel_extract_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  # zstd instrumented too, so that coverage guides the fuzzer through the decoder.
  add_library(kernel_zstd_fuzz STATIC ${KERNEL_ZSTD_SOURCES})
  target_compile_options(kernel_zstd_fuzz PRIVATE ${KERNEL_ZSTD_COMPILE_OPTIONS} ${kernel_extract_fuzz_flags})
  target_compile_definitions(kernel_zstd_fuzz PRIVATE ${KERNEL_ZSTD_DEFINITIONS})
  target_include_directories(kernel_zstd_fuzz SYSTEM PUBLIC ${KERNEL_ZSTD_INCLUDE_DIR})

  # Extraction and the string library it uses; the target itself supplies the two console exits.
  add_executable(kernel-extract-fuzz
      ${PROJECT_SOURCE_DIR}/test/fuzz/kernel-extract-fuzz.cc
      ${PROJECT_SOURCE_DIR}/test/unit/builders/kernel-payload-builder.cc
      ${KERNEL_EXTRACT_SOURCES}
      ${PROJECT_SOURCE_DIR}/kernel/decompressor/decompressor-state.cc
      ${PROJECT_SOURCE_DIR}/kernel/decompressor/string-lib.cc)
  target_include_directories(kernel-extract-fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(kernel-extract-fuzz PRIVATE ${kernel_extract_fuzz_flags}
      -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
  target_link_libraries(kernel-extract-fuzz PRIVATE kernel_zstd_fuzz corvane_warnings)
  target_link_options(kernel-extract-fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  add_test(NAME kernel-extract-fuzz COMMAND kernel-extract-fuzz -runs=${CORVANE_FUZZ_RUNS} -seed=1)
  set_tests_properties(kernel-extract-fuzz PROPERTIES LABELS fuzz)
endif()

# The benchmark: not a test, and meaningless under sanitizers.
find_package(benchmark QUIET)
if(benchmark_FOUND AND NOT CORVANE_SANITIZE)
  add_executable(zstd-bench ${PROJECT_SOURCE_DIR}/test/bench/zstd-bench.cc)
  target_link_libraries(zstd-bench PRIVATE kernel_zstd_host benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_options(zstd-bench PRIVATE -O2 -Wall -Wextra -Werror)
endif()
