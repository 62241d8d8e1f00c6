#pragma once
// The command line of the PE road: the UTF-16 load options of the loaded image, measured,
// unwrapped from a whole boot-option record when the firmware handed one over, and converted
// into the 8-bit line the boot parameter page names.

#include <cstddef>
#include <cstdint>

#include "platform/efi/protocol/loaded-image.h"

// Measures the raw options (when there are any) into PCR 9, unwraps and converts them: a new
// NUL-terminated UTF-8 line of at most STUB_CMDLINE_MAX bytes in loader-data pool, never freed
// (the kernel proper reads it). Null when the pool allocation fails.
char* cmdline_from_load_options(const efi_loaded_image_protocol* image);

// When the options are an EFI_LOAD_OPTION record (attributes, file-path list length,
// description, device path, optional data), replaces the pair by its OptionalData (null and 0
// when empty) and warns once per boot; anything else, also a malformed record, stays as it is.
void unwrap_load_option(const void** inout_options, uint32_t* inout_size);

// The UTF-8 length of the line made from at most unit_count UTF-16 units at options (read
// bytewise, any alignment): it ends before a NUL or line feed, drops a trailing lone high
// surrogate, and beyond STUB_CMDLINE_MAX bytes is cut at the last blank outside double quotes,
// with an error message.
uint32_t load_options_utf8_length(const uint8_t* options, size_t unit_count);

// Writes the first `length` bytes of that line and a NUL into out, which holds length + 1
// bytes; `length` must be what load_options_utf8_length gave for the same units. Unpaired
// surrogates become U+FFFD.
void load_options_to_utf8(const uint8_t* options, size_t unit_count, char* out, uint32_t length);
