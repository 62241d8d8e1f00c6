# The kernel image: its own code (the libraries of library.cmake, extraction, zstd) linked as one
# position-independent ELF around a packed kernel proper, which the image builder then writes as
# the image file and the checker verifies. An ELF that needs any run-time relocation fails the
# build in the builder.

include(${CMAKE_CURRENT_LIST_DIR}/zstd.cmake)
# The builder and checker come from tools/kernel-image.cmake.

set(KERNEL_EXTRACT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/decompressor/extract.cc)
set(KERNEL_EXTRACT_SOURCES ${KERNEL_EXTRACT_SOURCES} PARENT_SCOPE)
# Only in the image: the payload the build placed beside the code, and the SBAT record.
set(KERNEL_IMAGE_ONLY_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/decompressor/payload.cc
    ${CMAKE_CURRENT_LIST_DIR}/image-markers.cc)
set(kernel_image_sources
    ${KERNEL_LIBRARY_SOURCES} ${KERNEL_FIRMWARE_ONLY_SOURCES} ${KERNEL_EXTRACT_SOURCES} ${KERNEL_IMAGE_ONLY_SOURCES})

# The EFI entries are assembly: built apart from the C++ objects, with none of their flags.
set(kernel_efi_entry_object ${CMAKE_CURRENT_BINARY_DIR}/efi-entry.o)
add_custom_command(
    OUTPUT ${kernel_efi_entry_object}
    COMMAND ${CMAKE_C_COMPILER} -c ${CMAKE_CURRENT_LIST_DIR}/efi/entry.S -o ${kernel_efi_entry_object}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/efi/entry.S
    COMMENT "Assembling the kernel image's EFI entries"
    VERBATIM)
# The decompressor road's start-up path, assembled the same way.
set(kernel_head_object ${CMAKE_CURRENT_BINARY_DIR}/decompressor-head.o)
add_custom_command(
    OUTPUT ${kernel_head_object}
    COMMAND ${CMAKE_C_COMPILER} -c ${CMAKE_CURRENT_LIST_DIR}/decompressor/head.S -o ${kernel_head_object}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/decompressor/head.S ${CMAKE_CURRENT_LIST_DIR}/decompressor/sev-entry32.S
    COMMENT "Assembling the decompressor's start-up path"
    VERBATIM)
add_custom_target(kernel-efi-entry DEPENDS ${kernel_efi_entry_object} ${kernel_head_object})
set(KERNEL_HEAD_OBJECT ${kernel_head_object})
set(KERNEL_HEAD_OBJECT ${kernel_head_object} PARENT_SCOPE)
set(KERNEL_EFI_ENTRY_OBJECT ${kernel_efi_entry_object})
set(KERNEL_EFI_ENTRY_OBJECT ${kernel_efi_entry_object} PARENT_SCOPE)

# The TDCALL wrappers: assembly, only in the image (the host tests link a simulated module).
set(kernel_tdcall_object ${CMAKE_CURRENT_BINARY_DIR}/tdcall.o)
add_custom_command(
    OUTPUT ${kernel_tdcall_object}
    COMMAND ${CMAKE_C_COMPILER} -c ${CMAKE_CURRENT_LIST_DIR}/decompressor/tdcall.S -o ${kernel_tdcall_object}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/decompressor/tdcall.S
    COMMENT "Assembling the TDCALL wrappers"
    VERBATIM)
add_custom_target(kernel-tdcall DEPENDS ${kernel_tdcall_object})
set(KERNEL_TDCALL_OBJECT ${kernel_tdcall_object})
set(KERNEL_TDCALL_OBJECT ${kernel_tdcall_object} PARENT_SCOPE)

# clang rejects the C++ library headers (their long double members) under -mgeneral-regs-only;
# for C++ code without floating point, no SSE and no MMX has the same effect on the output.
set(kernel_image_options ${KERNEL_FIRMWARE_COMPILE_OPTIONS})
list(TRANSFORM kernel_image_options REPLACE "^-mgeneral-regs-only$" "-mno-sse;-mno-mmx")

add_library(kernel_image_objects OBJECT ${kernel_image_sources})
target_include_directories(kernel_image_objects PRIVATE ${PROJECT_SOURCE_DIR})
target_include_directories(kernel_image_objects SYSTEM PRIVATE ${KERNEL_ZSTD_INCLUDE_DIR})
target_compile_options(kernel_image_objects PRIVATE ${CORVANE_FIRMWARE_CFLAGS} ${kernel_image_options})
target_compile_definitions(kernel_image_objects PRIVATE
    CORVANE_VERSION="${PROJECT_VERSION}" CORVANE_VENDOR="${CORVANE_VENDOR}" CORVANE_HOME_URL="${CORVANE_HOME_URL}")
target_link_libraries(kernel_image_objects PRIVATE corvane_warnings)

# The approved header-only library headers, checked over our sources and our headers they include.
corvane_check_firmware_headers(kernel-image ${kernel_image_sources})
add_dependencies(kernel_image_objects kernel-image.headers)

# Extraction on the host, against the simulated CPU of kernel_lib_host, for tests and fuzzers.
add_library(kernel_extract_host STATIC ${KERNEL_EXTRACT_SOURCES})
target_link_libraries(kernel_extract_host PUBLIC kernel_lib_host kernel_zstd_host corvane_host_flags)

# corvane_kernel_image(NAME KERNEL_PROPER elf OUTPUT image [DEPENDS target...] [VERSION text])
# Packs the kernel proper (linked with --emit-relocs), links NAME.elf around it, writes the image
# file OUTPUT and runs the checker on it; target NAME builds all of it.
function(corvane_kernel_image name)
  cmake_parse_arguments(KI "" "KERNEL_PROPER;OUTPUT;VERSION" "DEPENDS" ${ARGN})
  if(NOT KI_VERSION)
    set(KI_VERSION "corvane kernel image ${PROJECT_VERSION}")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.d)
  set(script ${PROJECT_SOURCE_DIR}/kernel/image.ld)

  add_custom_command(
      OUTPUT ${dir}/payload.bin ${dir}/payload.S
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND kernel-image-builder pack --kernel-proper ${KI_KERNEL_PROPER} --payload ${dir}/payload.bin
              --assembly ${dir}/payload.S
      DEPENDS kernel-image-builder ${KI_KERNEL_PROPER} ${KI_DEPENDS}
      COMMENT "Packing the kernel proper of ${name}"
      VERBATIM)
  add_custom_command(
      OUTPUT ${dir}/payload.o
      COMMAND ${CMAKE_C_COMPILER} -c ${dir}/payload.S -o ${dir}/payload.o
      DEPENDS ${dir}/payload.S ${dir}/payload.bin
      COMMENT "Assembling the payload of ${name}"
      VERBATIM)
  set_source_files_properties(${dir}/payload.o ${KERNEL_EFI_ENTRY_OBJECT} ${KERNEL_HEAD_OBJECT} ${KERNEL_IDT_ENTRY_OBJECT}
      ${KERNEL_TDCALL_OBJECT} PROPERTIES
      EXTERNAL_OBJECT TRUE GENERATED TRUE)

  add_executable(${name}.elf
      $<TARGET_OBJECTS:kernel_image_objects> $<TARGET_OBJECTS:kernel_zstd_firmware> ${dir}/payload.o
      ${KERNEL_EFI_ENTRY_OBJECT} ${KERNEL_HEAD_OBJECT} ${KERNEL_IDT_ENTRY_OBJECT} ${KERNEL_TDCALL_OBJECT})
  add_dependencies(${name}.elf kernel-efi-entry kernel-idt-entry kernel-tdcall)
  set_target_properties(${name}.elf PROPERTIES
      LINKER_LANGUAGE CXX
      LINK_DEPENDS ${script}
      RUNTIME_OUTPUT_DIRECTORY ${dir})
  # No entry symbol: the builder takes each entry from its own symbol. Nothing is collected away.
  target_link_options(${name}.elf PRIVATE
      -nostdlib -static-pie -fuse-ld=lld -Wl,--entry=0 -Wl,--no-undefined -Wl,-z,text -Wl,-z,norelro
      -Wl,--build-id=none -Wl,-T,${script})

  set(stamp ${dir}/image.checked)
  add_custom_command(
      OUTPUT ${KI_OUTPUT}
      COMMAND kernel-image-builder write --image-elf $<TARGET_FILE:${name}.elf> --output ${KI_OUTPUT}
              --version ${KI_VERSION}
      DEPENDS ${name}.elf kernel-image-builder
      COMMENT "Writing the kernel image ${KI_OUTPUT}"
      VERBATIM)
  # A separate stamp, so an image that fails the check is checked again on the next build.
  add_custom_command(
      OUTPUT ${stamp}
      COMMAND kernel-image-check --require-entries ${KI_OUTPUT}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${KI_OUTPUT} kernel-image-check
      COMMENT "Checking the kernel image ${KI_OUTPUT}"
      VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${stamp})
endfunction()

set(CORVANE_KERNEL_PROPER "" CACHE FILEPATH
    "A kernel proper ELF, linked with --emit-relocs, to build kernel.img around (none: no kernel.img)")
if(CORVANE_KERNEL_PROPER)
  corvane_kernel_image(kernel KERNEL_PROPER ${CORVANE_KERNEL_PROPER} OUTPUT ${PROJECT_BINARY_DIR}/kernel.img)
endif()
