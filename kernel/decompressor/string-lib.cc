// Memory and string primitives and number parsers of the kernel image.

#include "kernel/decompressor/string-lib.h"

namespace {

// Provides the image's own memory, string and number routines, along with a character class table
// built at compile time. Copies choose their direction from the overlap of the two ranges. The
// parsers share settle_base for prefixes and digit_value for digits but treat overflow
// differently: parse_unsigned wraps, parse_unsigned_strict returns an error, and parse_size
// saturates when a suffix scales the value too far.
constexpr char_class_map make_char_class_table() {
  char_class_map t{};
  for (unsigned c = 0; c < 256; c++) {
    uint8_t k = 0;
    // Codes from 0xa0 up follow Latin-1, where 0xd7 and 0xf7 are the multiplication and division
    // signs; both letter ranges skip them and the punctuation test takes them.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xde))
      k |= CHAR_CLASS_UPPER;
    if ((c >= 'a' && c <= 'z') || (c >= 0xdf && c <= 0xf6) || c >= 0xf8)
      k |= CHAR_CLASS_LOWER;
    if (c >= '0' && c <= '9')
      k |= CHAR_CLASS_DIGIT;
    if (c <= 0x1f || c == 0x7f)
      k |= CHAR_CLASS_CONTROL;
    if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e) ||
        (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
      k |= CHAR_CLASS_PUNCT;
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0)
      k |= CHAR_CLASS_SPACE;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
      k |= CHAR_CLASS_HEX_LETTER;
    if (c == 0x20 || c == 0xa0)
      k |= CHAR_CLASS_HARD_SPACE;
    t.classes[c] = k;
  }
  return t;
}

// Digit value in either case, 16 or more for anything that is no digit of any base up to 16.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<unsigned>(c - '0');
  // Setting bit 0x20 folds upper case into lower: 'F' (0x46) becomes 'f' (0x66), worth 15.
  char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'f')
    return static_cast<unsigned>(lower - 'a' + 10);
  return 16;
}

struct size_suffix {
  char letter;  // lower case; either case is accepted
  unsigned shift;
};
constexpr size_suffix SIZE_SUFFIXES[] = {{'k', 10}, {'m', 20}, {'g', 30}, {'t', 40}, {'p', 50}, {'e', 60}};

bool is_hex_prefix(const char* text) {
  // The second character is read only after a '0', so an empty string is not read past its end.
  return text[0] == '0' && (text[1] | 0x20) == 'x';
}

// Applies the base rules shared by the parsers and moves text past a skipped prefix.
unsigned settle_base(const char** text, unsigned base) {
  const char* p = *text;
  if (base == 0) {
    // The prefix counts only when a hex digit follows. "0x1f" is base 16 and "017" base 8, while
    // "0xg" is also base 8 and parses as 0, stopping at the x.
    if (is_hex_prefix(p) && digit_value(p[2]) < 16) {
      *text = p + 2;
      return 16;
    }
    return p[0] == '0' ? 8 : 10;
  }
  if (base == 16 && is_hex_prefix(p))
    *text = p + 2;
  return base;
}

// Starting at the top, each source byte is read before an overlapping destination above it is
// written.
void copy_down(uint8_t* d, const uint8_t* s, size_t n) {
  while (n > 0) {
    n--;
    d[n] = s[n];
  }
}

// Moves whole words through a local, which needs no alignment, then the tail: for n = 19, two
// words and bytes 16 to 18. Each word is loaded before it is stored, so a destination below the
// source is fine.
void copy_up(uint8_t* d, const uint8_t* s, size_t n) {
  size_t words = n / 8;
  for (size_t i = 0; i < words; i++) {
    uint64_t w;
    __builtin_memcpy(&w, s + 8 * i, 8);
    __builtin_memcpy(d + 8 * i, &w, 8);
  }
  for (size_t i = words * 8; i < n; i++)
    d[i] = s[i];
}

// dest inside [src, src + n): an upward copy would read bytes it has already overwritten.
bool overlaps_from_below(const void* dest, const void* src, size_t n) {
  uintptr_t d = reinterpret_cast<uintptr_t>(dest);
  uintptr_t s = reinterpret_cast<uintptr_t>(src);
  // Testing s < d first keeps the subtraction from wrapping. With src 0x1000 and dest 0x1008, n =
  // 16 overlaps but n = 8 does not.
  return s < d && d - s < n;
}

}  // namespace

constinit const char_class_map char_class_table = make_char_class_table();

void* boot_memset(void* dest, int byte, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dest);
  for (size_t i = 0; i < n; i++)
    d[i] = static_cast<uint8_t>(byte);
  return dest;
}

void* boot_memmove(void* dest, const void* src, size_t n) {
  if (overlaps_from_below(dest, src, n))
    copy_down(static_cast<uint8_t*>(dest), static_cast<const uint8_t*>(src), n);
  else
    copy_up(static_cast<uint8_t*>(dest), static_cast<const uint8_t*>(src), n);
  return dest;
}

void* boot_memcpy(void* dest, const void* src, size_t n) {
  if (overlaps_from_below(dest, src, n)) {
    // The overlap is reported, yet the copy still comes out right because it runs downwards.
    report_overlapping_copy("Avoiding potentially unsafe overlapping memcpy()!");
    copy_down(static_cast<uint8_t*>(dest), static_cast<const uint8_t*>(src), n);
  } else {
    copy_up(static_cast<uint8_t*>(dest), static_cast<const uint8_t*>(src), n);
  }
  return dest;
}

// Tells only equal (0) from different (1); the result gives no order.
int mem_differs(const void* a, const void* b, size_t n) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i])
      return 1;
  return 0;
}

int boot_strcmp(const char* a, const char* b) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(b);
  while (*x && *x == *y) {
    x++;
    y++;
  }
  // Bytes compare as unsigned, so 0xe9 ranks above 'z'. The result is their difference, whereas
  // boot_strncmp gives just -1, 0 or 1.
  return static_cast<int>(*x) - static_cast<int>(*y);
}

int boot_strncmp(const char* a, const char* b, size_t n) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; i++) {
    if (x[i] != y[i])
      return x[i] < y[i] ? -1 : 1;
    if (x[i] == 0)
      break;
  }
  return 0;
}

size_t boot_strlen(const char* s) {
  size_t n = 0;
  while (s[n])
    n++;
  return n;
}

size_t boot_strnlen(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n])
    n++;
  return n;
}

char* boot_strstr(const char* haystack, const char* needle) {
  size_t needle_length = boot_strlen(needle);
  for (const char* p = haystack;; p++) {
    // An empty needle matches at once, even in an empty haystack. The comparison stops at the
    // haystack's terminator, so a long needle does not read beyond it.
    if (boot_strncmp(p, needle, needle_length) == 0)
      return const_cast<char*>(p);
    if (*p == 0)
      return nullptr;
  }
}

char* boot_strchr(const char* s, int c) {
  char wanted = static_cast<char>(c);
  for (;; s++) {
    // Matching before the end test lets a search for 0 return the terminator's position.
    if (*s == wanted)
      return const_cast<char*>(s);
    if (*s == 0)
      return nullptr;
  }
}

uint64_t parse_unsigned(const char* text, const char** out_end, unsigned base) {
  base = settle_base(&text, base);
  uint64_t value = 0;
  // Any non-digit has the value 16 and so ends the loop for bases up to 16. Without digits the
  // result is 0.
  for (unsigned d; (d = digit_value(*text)) < base; text++)
    value = value * base + d;
  if (out_end)
    *out_end = text;
  return value;
}

int64_t parse_signed(const char* text, const char** out_end, unsigned base) {
  // The negation is done unsigned, where it wraps by definition: "-5" becomes 2^64 - 5, which
  // converts to -5.
  if (*text == '-')
    return static_cast<int64_t>(0 - parse_unsigned(text + 1, out_end, base));
  return static_cast<int64_t>(parse_unsigned(text, out_end, base));
}

int parse_unsigned_strict(const char* text, unsigned base, uint64_t* out_value) {
  if (*text == '+')
    text++;
  base = settle_base(&text, base);
  uint64_t value = 0;
  const char* start = text;
  for (unsigned d; (d = digit_value(*text)) < base; text++) {
    // Tested before multiplying, so nothing wraps. In base 10 the value 1844674407370955161 may
    // still take a 5, giving UINT64_MAX, but a 6 returns -34.
    if (value > (UINT64_MAX - d) / base)
      return -34;
    value = value * base + d;
  }
  // start lies behind any sign and prefix, so those alone are an error. One trailing newline is
  // allowed: "12\n" passes and "12\n\n" does not.
  if (text == start)
    return -22;
  if (*text == '\n')
    text++;
  if (*text != 0)
    return -22;
  *out_value = value;
  return 0;
}

uint64_t parse_size(const char* text, const char** out_end) {
  const char* end = text;
  uint64_t value = parse_unsigned(text, &end, 0);
  // A suffix needs a number before it; a bare "k" gives 0 with the end left at the start.
  if (end != text) {
    unsigned shift = 0;
    // In a hex number an e is already used up as a digit, so "0x1e" is 30 and not scaled.
    for (const size_suffix& suffix : SIZE_SUFFIXES)
      if ((*end | 0x20) == suffix.letter)
        shift = suffix.shift;
    if (shift) {
      end++;
      uint64_t scaled = value << shift;
      // Shifting back shows whether bits were lost: "15e" fits, while "16e" would be 2^64 and
      // becomes UINT64_MAX.
      value = (scaled >> shift) == value ? scaled : UINT64_MAX;
    }
  }
  if (out_end)
    *out_end = end;
  return value;
}
