# Firmware images: freestanding static-PIE ELF linked by ld.lld, turned into PE32+ by our converter.

set(CORVANE_FIRMWARE_CFLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -mno-red-zone -fno-builtin
    -fpie -fvisibility=hidden -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections -fno-stack-check
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

# The header-only parts of the C++ library that firmware code may include.
set(CORVANE_FIRMWARE_STD_HEADERS
    cstdint cstddef cstdarg type_traits utility array span string_view optional bit limits)

# corvane_check_firmware_headers(NAME SOURCES...): target NAME.headers fails when one of the
# sources, or a header of ours it includes, pulls in a library header outside the approved set.
function(corvane_check_firmware_headers name)
  set(stamp ${PROJECT_BINARY_DIR}/${name}.headers-checked)
  set(sources)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND sources ${abs})
  endforeach()
  string(REPLACE ";" "|" joined_sources "${sources}")
  string(REPLACE ";" "|" joined_headers "${CORVANE_FIRMWARE_STD_HEADERS}")
  add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} "-DSOURCES=${joined_sources}" "-DALLOWED=${joined_headers}"
              -DROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${stamp}
              -P ${PROJECT_SOURCE_DIR}/cmake/check-firmware-includes.cmake
      DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/check-firmware-includes.cmake
      COMMENT "Checking the includes of ${name}"
      VERBATIM)
  add_custom_target(${name}.headers DEPENDS ${stamp})
endfunction()

# corvane_firmware_image(NAME SOURCES ... LINKER_SCRIPT file [COMPILE_OPTIONS ...] [DEFINITIONS ...])
# Builds NAME.elf and NAME.efi in the build directory's top.
function(corvane_firmware_image name)
  cmake_parse_arguments(FW "" "LINKER_SCRIPT" "SOURCES;COMPILE_OPTIONS;DEFINITIONS" ${ARGN})
  add_executable(${name}.elf ${FW_SOURCES})
  target_include_directories(${name}.elf PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name}.elf PRIVATE ${CORVANE_FIRMWARE_CFLAGS} ${FW_COMPILE_OPTIONS})
  target_compile_definitions(${name}.elf PRIVATE ${FW_DEFINITIONS})
  target_link_libraries(${name}.elf PRIVATE corvane_warnings)
  target_link_options(${name}.elf PRIVATE
      -nostdlib -static-pie -fuse-ld=lld -Wl,--no-undefined -Wl,-z,text -Wl,-z,norelro -Wl,--gc-sections
      -Wl,--build-id=none -Wl,-T,${FW_LINKER_SCRIPT})
  set_target_properties(${name}.elf PROPERTIES
      LINK_DEPENDS ${FW_LINKER_SCRIPT}
      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

  corvane_check_firmware_headers(${name} ${FW_SOURCES})
  add_dependencies(${name}.elf ${name}.headers)

  add_custom_command(
      OUTPUT ${PROJECT_BINARY_DIR}/${name}.efi
      COMMAND $<TARGET_FILE:elf2pe> --subsystem 10 $<TARGET_FILE:${name}.elf> ${PROJECT_BINARY_DIR}/${name}.efi
      DEPENDS ${name}.elf elf2pe
      COMMENT "Converting ${name} to PE32+")
  add_custom_target(${name} ALL DEPENDS ${PROJECT_BINARY_DIR}/${name}.efi)
endfunction()
