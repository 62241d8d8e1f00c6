# Tests of the kernel image file: the image builder and checker on the built test kernel image,
# the build's refusal of an image that needs relocations, how `file` recognises the image, and the
# zstd benchmark (built, not run as a test). Extraction is tested in kernel-unit-test.

# Builder and checker: host libzstd, no freestanding code.
corvane_kernel_unit_test(kernel-image-test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/image-test.cc ${PROJECT_SOURCE_DIR}/test/unit/builders/elf-builder.cc
    LIBRARIES kernel_image_tools
    DEFINITIONS ${TEST_KERNEL_DEFINITIONS}
    DEPENDS test-kernel)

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
add_test(NAME kernel-image-file-type COMMAND ${CORVANE_FILE_COMMAND} -k ${PROJECT_BINARY_DIR}/test-kernel.img)
set_tests_properties(kernel-image-file-type PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "PE32\\+ executable \\(EFI application\\) x86-64")

# The benchmark: not a test, and meaningless under sanitizers.
find_package(benchmark QUIET)
if(benchmark_FOUND AND NOT CORVANE_SANITIZE)
  add_executable(zstd-bench ${PROJECT_SOURCE_DIR}/test/bench/zstd-bench.cc)
  target_link_libraries(zstd-bench PRIVATE kernel_zstd_host benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_options(zstd-bench PRIVATE -O2)
  target_link_libraries(zstd-bench PRIVATE corvane_warnings)
endif()
