# zstd's decompression sources from Debian's source package (fetched by scripts/fetch-zstd.sh into
# deps/, never committed), built freestanding twice: objects for the kernel image, and a host
# library of the very same compilation for the extraction tests and the benchmark.

set(CORVANE_ZSTD_SOURCE_DIR "" CACHE PATH
    "zstd source tree (default: the one scripts/fetch-zstd.sh unpacks under deps/)")
set(zstd_source_dir "${CORVANE_ZSTD_SOURCE_DIR}")
if(NOT zstd_source_dir)
  file(GLOB zstd_candidates LIST_DIRECTORIES true
       "${PROJECT_SOURCE_DIR}/deps/zstd-*" "${PROJECT_SOURCE_DIR}/deps/libzstd-*")
  foreach(candidate ${zstd_candidates})
    if(EXISTS "${candidate}/lib/decompress/zstd_decompress.c")
      set(zstd_source_dir "${candidate}")
      break()
    endif()
  endforeach()
endif()
if(NOT zstd_source_dir OR NOT EXISTS "${zstd_source_dir}/lib/decompress/zstd_decompress.c")
  if(CORVANE_ZSTD_SOURCE_DIR)
    set(zstd_where "at CORVANE_ZSTD_SOURCE_DIR=${CORVANE_ZSTD_SOURCE_DIR}")
  else()
    set(zstd_where "under ${PROJECT_SOURCE_DIR}/deps/")
  endif()
  message(FATAL_ERROR
      "No zstd source tree ${zstd_where}. The kernel image compiles zstd's decompression sources "
      "from Debian's source package: run scripts/fetch-zstd.sh (as root it fetches them with "
      "apt-get source; otherwise it prints the commands), then configure again.")
endif()
message(STATUS "zstd source: ${zstd_source_dir}")

set(KERNEL_ZSTD_INCLUDE_DIR "${zstd_source_dir}/lib")
# What decompression of one frame needs: no compression, dictionary building, threading or
# legacy formats, and no assembly (the decompressor runs with SSE and BMI2 unknown).
set(KERNEL_ZSTD_SOURCES
    ${zstd_source_dir}/lib/common/entropy_common.c
    ${zstd_source_dir}/lib/common/error_private.c
    ${zstd_source_dir}/lib/common/fse_decompress.c
    ${zstd_source_dir}/lib/common/xxhash.c
    ${zstd_source_dir}/lib/common/zstd_common.c
    ${zstd_source_dir}/lib/decompress/huf_decompress.c
    ${zstd_source_dir}/lib/decompress/zstd_ddict.c
    ${zstd_source_dir}/lib/decompress/zstd_decompress.c
    ${zstd_source_dir}/lib/decompress/zstd_decompress_block.c)
# zstd's own flags: no -Werror for code that is not ours. The forced header replaces zstd's C
# library dependencies (copies go to the kernel's memcpy and friends; allocation always fails).
set(KERNEL_ZSTD_COMPILE_OPTIONS
    -O2 -ffreestanding -nostdlibinc -mgeneral-regs-only -mno-red-zone -fno-stack-protector -fpie
    -fvisibility=hidden -fno-asynchronous-unwind-tables -fno-unwind-tables
    -include ${CMAKE_CURRENT_LIST_DIR}/decompressor/zstd-deps.h)
set(KERNEL_ZSTD_DEFINITIONS ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 DEBUGLEVEL=0)

foreach(flavour firmware host)
  if(flavour STREQUAL "firmware")
    add_library(kernel_zstd_firmware OBJECT ${KERNEL_ZSTD_SOURCES})
  else()
    add_library(kernel_zstd_host STATIC ${KERNEL_ZSTD_SOURCES})
  endif()
  set(target kernel_zstd_${flavour})
  set_target_properties(${target} PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
  target_compile_options(${target} PRIVATE ${KERNEL_ZSTD_COMPILE_OPTIONS})
  target_compile_definitions(${target} PRIVATE ${KERNEL_ZSTD_DEFINITIONS})
  # Our code includes zstd.h from this tree, never the host's, so both sides agree on the API.
  target_include_directories(${target} SYSTEM PUBLIC ${KERNEL_ZSTD_INCLUDE_DIR})
endforeach()

# For the test tree: fuzz targets build their own instrumented copy.
set(KERNEL_ZSTD_SOURCES ${KERNEL_ZSTD_SOURCES} PARENT_SCOPE)
set(KERNEL_ZSTD_COMPILE_OPTIONS ${KERNEL_ZSTD_COMPILE_OPTIONS} PARENT_SCOPE)
set(KERNEL_ZSTD_DEFINITIONS ${KERNEL_ZSTD_DEFINITIONS} PARENT_SCOPE)
set(KERNEL_ZSTD_INCLUDE_DIR ${KERNEL_ZSTD_INCLUDE_DIR} PARENT_SCOPE)
