#pragma once
// The stub's formatter and its 8-bit and UTF-16 string toolkit.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/efi/protocol/simple-text-output.h"
#include "platform/efi/status.h"
#include "src/boot/format-check.h"

size_t strlen8(const char* s);
size_t strnlen8(const char* s, size_t n);
size_t strlen16(const char16_t* s);
size_t strnlen16(const char16_t* s, size_t n);

// Comparisons return -1, 0 or 1; null sorts before any string.
// Bytes compare as signed values; stops after the first difference or at the NUL of a.
int compare_str8(const char* a, const char* b, size_t n);
int compare_str16(const char16_t* a, const char16_t* b);
// Folds only 'A'-'Z'.
int compare_str16_nocase(const char16_t* a, const char16_t* b);

// New NUL-terminated copies of at most n units, stopping at the NUL; null gives null.
char* xcopy_str8_n(const char* s, size_t n);
char16_t* xcopy_str16_n(const char16_t* s, size_t n);

// Decodes at most n bytes of UTF-8, stopping at a NUL, into a new UTF-16 string. Invalid
// sequences, surrogates and code points above U+FFFF are dropped.
char16_t* xstrn8_to_16(const char* s, size_t n);

// New string of 2n lower-case hex digits.
char16_t* hex_string_of_bytes(const void* data, size_t n);

// The next KEY=VALUE line of text, from *pos on. Modifies text in place (NULs replace the line
// ends, the '=' and a closing quote). Returns the key, or null at the end.
char* line_get_key_value(char* text, size_t* pos, char** out_key, char** out_value);

// Glob match of the whole haystack: '?', '*', '[...]' sets with ranges, '\' escapes.
bool efi_fnmatch_prefix(const char16_t* pattern, const char16_t* haystack);

// Control units and DEL become blanks; blanks at both ends are removed.
void cmdline_sanitize(char16_t* s);

// Decimal digits to u64; false on overflow. *out_tail is the first unit that is not a digit.
bool parse_number16(const char16_t* s, uint64_t* out_value, const char16_t** out_tail);

// Formats into the console (allocate false: returns null) or into a new string. With
// mask_arguments, the units of %s and %ls arguments below 0x20 and from 0x7f to 0x9f are written
// as '?' (log lines: the arguments may be text from outside).
char16_t* printf_internal(efi_status status, const char* format, va_list args, bool allocate,
                          bool mask_arguments = false);
// A new string formatted as the log formats, the format checked against the arguments when the
// call is compiled.
char16_t* format_alloc_unchecked(const char* format, ...);
template <typename... Args>
char16_t* format_alloc(format_for<Args...> format, Args... args) {
  return format_alloc_unchecked(format.text, args...);
}

// Writes text with the attribute re-applied after every line break.
void output_string_safe(efi_simple_text_output_protocol* self, const char16_t* s);

inline void console_output(efi_simple_text_output_protocol* con, const char16_t* text) {
  // The firmware does not write through the pointer; the table just lacks the const.
  con->OutputString(con, const_cast<char16_t*>(text));
}
