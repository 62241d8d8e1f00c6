#pragma once
// The kernel image's own memory and string primitives and number parsers. Names that would
// collide with the C library on the host carry a boot_ prefix; the image also exports them
// under their C names (string-builtins.cc), since the compiler and zstd call those.

#include <cstddef>
#include <cstdint>

void* boot_memset(void* dest, int byte, size_t n);
// Overlap-safe: copies downwards byte by byte only when dest lies inside [src, src + n).
void* boot_memmove(void* dest, const void* src, size_t n);
// As boot_memmove; an overlap with dest above src is still copied correctly, after
// report_overlapping_copy("Avoiding potentially unsafe overlapping memcpy()!").
void* boot_memcpy(void* dest, const void* src, size_t n);
// The overlap report of boot_memcpy. The library only declares it, so that it sits below the
// console: the console defines it as a warning, a program without the console its own.
void report_overlapping_copy(const char* message);
// 0 when the n bytes are equal (also for n = 0), 1 otherwise.
int mem_differs(const void* a, const void* b, size_t n);

int boot_strcmp(const char* a, const char* b);
// -1 or 1 by unsigned byte order at the first difference within n bytes, else 0.
int boot_strncmp(const char* a, const char* b, size_t n);
size_t boot_strlen(const char* s);
size_t boot_strnlen(const char* s, size_t max);
// An empty needle gives the haystack; no match gives null.
char* boot_strstr(const char* haystack, const char* needle);
// Searching for 0 gives the terminator.
char* boot_strchr(const char* s, int c);

// Base 0 detects "0x" + hex digit (16), a leading 0 (8), else 10; base 16 skips a leading "0x"
// whatever follows. Digits are accepted while below the base; the value wraps on overflow.
// *out_end (when not null) receives the first character not consumed.
uint64_t parse_unsigned(const char* text, const char** out_end, unsigned base);
// A leading '-' negates the unsigned value of the rest.
int64_t parse_signed(const char* text, const char** out_end, unsigned base);
// The whole text must be one number (one leading '+', one trailing '\n' allowed): 0 and the
// value in *out_value, -22 for no digits or trailing text, -34 when it does not fit in 64 bits.
// *out_value changes only on success.
int parse_unsigned_strict(const char* text, unsigned base, uint64_t* out_value);
// A number with an optional K/M/G/T/P/E suffix (powers of 2^10); all ones when the scaled value
// does not fit.
uint64_t parse_size(const char* text, const char** out_end);

// Character classes in the Latin-1 layout. (A plain array: the image is built with general
// registers only, under which the library's <array>, <span>, <string_view> and <limits> do
// not compile.)
inline constexpr uint8_t CHAR_CLASS_UPPER = 0x01;
inline constexpr uint8_t CHAR_CLASS_LOWER = 0x02;
inline constexpr uint8_t CHAR_CLASS_DIGIT = 0x04;
inline constexpr uint8_t CHAR_CLASS_CONTROL = 0x08;
inline constexpr uint8_t CHAR_CLASS_PUNCT = 0x10;
inline constexpr uint8_t CHAR_CLASS_SPACE = 0x20;
inline constexpr uint8_t CHAR_CLASS_HEX_LETTER = 0x40;
inline constexpr uint8_t CHAR_CLASS_HARD_SPACE = 0x80;
struct char_class_map {
  uint8_t classes[256];
  constexpr uint8_t operator[](size_t c) const { return classes[c]; }
};
extern const char_class_map char_class_table;

inline bool char_is_space(char c) {
  return (char_class_table[static_cast<uint8_t>(c)] & CHAR_CLASS_SPACE) != 0;
}
