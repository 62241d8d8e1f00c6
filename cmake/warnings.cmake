# Flags shared by every target we write, host or firmware. Third-party sources (zstd) keep their own.
# Implicit conversions that can change a value (narrowing, sign) are errors: sizes and addresses
# cross the firmware boundary as fixed-width integers, and a silent truncation there is a fault.
set(CORVANE_WARNING_FLAGS -Wall -Wextra -Werror -Wshadow -Wconversion -Wsign-conversion)
add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE ${CORVANE_WARNING_FLAGS})

# Host code: the sources compiled for unit tests and fuzzers, and the host tools.
add_library(corvane_host_flags INTERFACE)
target_link_libraries(corvane_host_flags INTERFACE corvane_warnings)
target_include_directories(corvane_host_flags INTERFACE ${PROJECT_SOURCE_DIR})
# Messages name sources relative to the tree, as the firmware build does.
target_compile_options(corvane_host_flags INTERFACE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(CORVANE_SANITIZE)
  target_compile_options(corvane_host_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                                                      -fno-omit-frame-pointer)
  target_link_options(corvane_host_flags INTERFACE -fsanitize=address,undefined)
endif()
