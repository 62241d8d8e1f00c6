# The kernel image builder and checker, and the library their unit tests link. Included from
# tools/CMakeLists.txt; kernel/image.cmake runs both on every kernel image it builds.
find_path(CORVANE_HOST_ZSTD_INCLUDE_DIR zstd.h REQUIRED)
find_library(CORVANE_HOST_ZSTD_LIBRARY zstd REQUIRED)

# The ELF view and file helpers need no zstd, so the extraction tests (which link the
# freestanding zstd build, whose names clash with the host library's) can use them too.
add_library(kernel_elf_file STATIC ${CMAKE_CURRENT_LIST_DIR}/elf-file.cc)
target_include_directories(kernel_elf_file PUBLIC "${TOOLS_REPO_ROOT}")
target_compile_features(kernel_elf_file PUBLIC cxx_std_20)
target_compile_options(kernel_elf_file PRIVATE ${TOOLS_WARNING_FLAGS})
target_link_libraries(kernel_elf_file PUBLIC tools_binary_file)

add_library(kernel_image_tools STATIC
    ${CMAKE_CURRENT_LIST_DIR}/kernel-image-checker.cc
    ${CMAKE_CURRENT_LIST_DIR}/kernel-image-writer.cc)
target_include_directories(kernel_image_tools SYSTEM PUBLIC "${CORVANE_HOST_ZSTD_INCLUDE_DIR}")
target_compile_options(kernel_image_tools PRIVATE ${TOOLS_WARNING_FLAGS})
target_link_libraries(kernel_image_tools PUBLIC kernel_elf_file "${CORVANE_HOST_ZSTD_LIBRARY}")

add_executable(kernel-image-builder ${CMAKE_CURRENT_LIST_DIR}/kernel-image-builder.cc)
target_link_libraries(kernel-image-builder PRIVATE kernel_image_tools)
target_compile_options(kernel-image-builder PRIVATE ${TOOLS_WARNING_FLAGS})

add_executable(kernel-image-check ${CMAKE_CURRENT_LIST_DIR}/kernel-image-check.cc)
target_link_libraries(kernel-image-check PRIVATE kernel_image_tools)
target_compile_options(kernel-image-check PRIVATE ${TOOLS_WARNING_FLAGS})
