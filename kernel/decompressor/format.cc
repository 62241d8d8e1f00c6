// The bounded formatter: every character position counts, only those inside the buffer are
// written. Decimal output avoids 64-bit division.

#include "kernel/decompressor/format.h"

#include "kernel/decompressor/console.h"
#include "kernel/decompressor/string-lib.h"

namespace {

constexpr unsigned ZEROPAD = 1u << 0;
constexpr unsigned SIGN = 1u << 1;
constexpr unsigned PLUS = 1u << 2;
constexpr unsigned SPACE = 1u << 3;
constexpr unsigned LEFT = 1u << 4;
constexpr unsigned SMALL = 1u << 5;
constexpr unsigned SPECIAL = 1u << 6;
constexpr unsigned WIDE = 1u << 7;

constexpr char DIGITS[] = "0123456789ABCDEF";
constexpr int NO_PRECISION = -1;
constexpr int STRING_PRECISION_UNLIMITED = 0x7fffffff;
// A 64-bit value needs 22 octal digits, 20 decimal, 16 hex.
constexpr int DIGIT_AREA = 22;

struct output {
  char* buffer;
  size_t size;
  size_t position;

  void put(char c) {
    if (position < size)
      buffer[position] = c;
    position++;
  }
  void put_repeated(char c, int count) {
    for (int i = 0; i < count; i++)
      put(c);
  }
  // Multi-byte UTF-8 goes in whole, before the terminator's last possible slot, or not at all.
  void put_sequence(const char* bytes, size_t n) {
    if (n <= size && position < size - n) {
      for (size_t i = 0; i < n; i++)
        buffer[position + i] = bytes[i];
    } else if (position < size) {
      buffer[position] = 0;
    }
    position += n;
  }
};

enum class length_kind { byte, half, normal, wide };

struct spec {
  unsigned flags = 0;
  int width = 0;
  int precision = NO_PRECISION;
  length_kind length = length_kind::normal;
};

int parse_decimal(const char** p) {
  int value = 0;
  while (**p >= '0' && **p <= '9') {
    // Saturates rather than overflows on absurd widths.
    if (value < 100000000)
      value = value * 10 + (**p - '0');
    (*p)++;
  }
  return value;
}

// Least significant digit first; returns the number of digits (none for 0).
int decimal_digits(uint64_t value, char* digits) {
  uint32_t d0 = static_cast<uint32_t>(value & 0xffff);
  uint32_t d1 = static_cast<uint32_t>((value >> 16) & 0xffff);
  uint32_t d2 = static_cast<uint32_t>((value >> 32) & 0xffff);
  uint32_t d3 = static_cast<uint32_t>(value >> 48);
  int n = 0;
  auto put_group = [&](uint32_t group) {
    for (int i = 0; i < 4; i++) {
      digits[n++] = static_cast<char>('0' + group % 10);
      group /= 10;
    }
  };
  // 2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296,
  // 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656; every sum fits in 32 bits.
  uint32_t q = d0 + 5536 * d1 + 7296 * d2 + 656 * d3;
  put_group(q % 10000);
  q = q / 10000 + 6 * d1 + 9496 * d2 + 7671 * d3;
  put_group(q % 10000);
  q = q / 10000 + 42 * d2 + 4749 * d3;
  put_group(q % 10000);
  q = q / 10000 + 281 * d3;
  put_group(q % 10000);
  put_group(q / 10000);
  while (n > 0 && digits[n - 1] == '0')
    n--;
  return n;
}

int power_of_two_digits(uint64_t value, unsigned shift, unsigned locase, char* digits) {
  int n = 0;
  uint64_t mask = (uint64_t{1} << shift) - 1;
  while (value != 0 && n < DIGIT_AREA) {
    digits[n++] = static_cast<char>(static_cast<unsigned char>(DIGITS[value & mask]) | locase);
    value >>= shift;
  }
  return n;
}

void format_number(output* out, uint64_t value, bool negative, unsigned base, spec s) {
  char digits[DIGIT_AREA];
  unsigned locase = (s.flags & SMALL) ? 0x20 : 0;
  int n = base == 10 ? decimal_digits(value, digits) : power_of_two_digits(value, base == 8 ? 3 : 4, locase, digits);

  char sign = 0;
  if (s.flags & SIGN) {
    if (negative)
      sign = '-';
    else if (s.flags & PLUS)
      sign = '+';
    else if (s.flags & SPACE)
      sign = ' ';
  }
  int width = s.width;
  if (sign)
    width--;

  int precision = s.precision == NO_PRECISION ? 1 : s.precision;
  if (precision < n)
    precision = n;
  bool hex_prefix = false;
  if (s.flags & SPECIAL) {
    if (base == 8) {
      if (precision == n)
        precision++;
    } else if (base == 16 && precision > 0) {
      hex_prefix = true;
      width -= 2;
    }
  }
  if ((s.flags & ZEROPAD) && precision < width)
    precision = width;

  if (!(s.flags & LEFT))
    out->put_repeated(' ', width - precision);
  if (sign)
    out->put(sign);
  if (hex_prefix) {
    out->put('0');
    out->put(static_cast<char>('X' | locase));
  }
  out->put_repeated('0', precision - n);
  while (n > 0)
    out->put(digits[--n]);
  if (s.flags & LEFT)
    out->put_repeated(' ', width - precision);
}

bool is_high_surrogate(char16_t c) {
  return c >= 0xd800 && c <= 0xdbff;
}
bool is_low_surrogate(char16_t c) {
  return c >= 0xdc00 && c <= 0xdfff;
}

// One character of UTF-16 text: its code point, the units it spans and its UTF-8 length.
struct wide_char {
  uint32_t code_point;
  size_t units;
  size_t bytes;
};

wide_char wide_char_at(const char16_t* text) {
  char16_t c = text[0];
  if (c < 0x80)
    return {c, 1, 1};
  if (c < 0x800)
    return {c, 1, 2};
  if (is_high_surrogate(c) && is_low_surrogate(text[1]))
    return {0x10000 + ((uint32_t{c} - 0xd800) << 10) + (uint32_t{text[1]} - 0xdc00), 2, 4};
  if (is_high_surrogate(c) || is_low_surrogate(c))
    return {0xfffd, 1, 3};
  return {c, 1, 3};
}

void put_wide_char(output* out, const wide_char& w) {
  if (w.bytes == 1) {
    out->put(static_cast<char>(w.code_point));
    return;
  }
  char bytes[4];
  constexpr uint8_t LEAD[5] = {0, 0, 0xc0, 0xe0, 0xf0};
  uint32_t cp = w.code_point;
  for (size_t i = w.bytes - 1; i > 0; i--) {
    bytes[i] = static_cast<char>(0x80 | (cp & 0x3f));
    cp >>= 6;
  }
  bytes[0] = static_cast<char>(LEAD[w.bytes] | cp);
  out->put_sequence(bytes, w.bytes);
}

void format_string(output* out, const char* text, const char16_t* wide, spec s) {
  int precision = s.precision == NO_PRECISION ? STRING_PRECISION_UNLIMITED : s.precision;
  size_t limit = static_cast<size_t>(precision);
  if ((s.flags & WIDE) ? !wide : !text) {
    s.flags &= ~WIDE;
    text = precision >= 6 ? "(null)" : "";
  }

  size_t length = 0;  // output bytes
  size_t units = 0;   // UTF-16 units they come from
  if (s.flags & WIDE) {
    while (wide[units]) {
      wide_char w = wide_char_at(wide + units);
      if (length + w.bytes > limit)
        break;
      length += w.bytes;
      units += w.units;
    }
  } else {
    length = boot_strnlen(text, limit);
  }

  int pad = s.width > 0 && static_cast<size_t>(s.width) > length ? s.width - static_cast<int>(length) : 0;
  if (!(s.flags & LEFT))
    out->put_repeated(' ', pad);
  if (s.flags & WIDE) {
    for (size_t i = 0; i < units;) {
      wide_char w = wide_char_at(wide + i);
      put_wide_char(out, w);
      i += w.units;
    }
  } else {
    for (size_t i = 0; i < length; i++)
      out->put(text[i]);
  }
  if (s.flags & LEFT)
    out->put_repeated(' ', pad);
}

int64_t signed_argument(length_kind length, va_list* args) {
  switch (length) {
  case length_kind::byte:
    return static_cast<signed char>(va_arg(*args, int));
  case length_kind::half:
    return static_cast<short>(va_arg(*args, int));
  case length_kind::normal:
    return va_arg(*args, int);
  case length_kind::wide:
    return va_arg(*args, long long);
  }
  return 0;
}

uint64_t unsigned_argument(length_kind length, va_list* args) {
  switch (length) {
  case length_kind::byte:
    return static_cast<unsigned char>(va_arg(*args, unsigned));
  case length_kind::half:
    return static_cast<unsigned short>(va_arg(*args, unsigned));
  case length_kind::normal:
    return va_arg(*args, unsigned);
  case length_kind::wide:
    return va_arg(*args, unsigned long long);
  }
  return 0;
}

// Reads flags, width, precision and length of one conversion; p is past the '%'.
spec parse_spec(const char** p, va_list* args) {
  spec s;
  for (;; (*p)++) {
    char c = **p;
    if (c == '+')
      s.flags |= PLUS;
    else if (c == ' ')
      s.flags |= SPACE;
    else if (c == '#')
      s.flags |= SPECIAL;
    else if (c == '-')
      s.flags |= LEFT;
    else if (c == '0')
      s.flags |= ZEROPAD;
    else
      break;
  }

  if (**p == '*') {
    (*p)++;
    s.width = va_arg(*args, int);
    if (s.width < 0) {
      s.flags |= LEFT;
      s.width = s.width == -__INT_MAX__ - 1 ? __INT_MAX__ : -s.width;
    }
  } else {
    s.width = parse_decimal(p);
  }
  if (s.flags & LEFT)
    s.flags &= ~ZEROPAD;

  if (**p == '.') {
    (*p)++;
    if (**p == '*') {
      (*p)++;
      s.precision = va_arg(*args, int);
      if (s.precision < 0)
        s.precision = NO_PRECISION;
    } else {
      s.precision = parse_decimal(p);
    }
    if (s.precision >= 0)
      s.flags &= ~ZEROPAD;
  }

  if (**p == 'h') {
    (*p)++;
    s.length = length_kind::half;
    if (**p == 'h') {
      (*p)++;
      s.length = length_kind::byte;
    }
  } else if (**p == 'l') {
    (*p)++;
    s.length = length_kind::wide;
    if (**p == 'l')
      (*p)++;
  }
  return s;
}

}  // namespace

uint32_t boot_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  output out{buffer, size, 0};
  va_list ap;
  va_copy(ap, args);
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out.put(*p++);
      continue;
    }
    p++;
    if (*p == '%') {
      out.put(*p++);
      continue;
    }
    spec s = parse_spec(&p, &ap);
    bool wide = s.length == length_kind::wide;
    char letter = *p;
    bool known = true;
    switch (letter) {
    case 'c':
      if (wide) {
        char16_t unit[2] = {static_cast<char16_t>(va_arg(ap, int)), 0};
        s.flags |= WIDE;
        format_string(&out, nullptr, unit, s);
      } else {
        char c = static_cast<char>(va_arg(ap, int));
        int pad = s.width > 1 ? s.width - 1 : 0;
        if (!(s.flags & LEFT))
          out.put_repeated(' ', pad);
        out.put(c);
        if (s.flags & LEFT)
          out.put_repeated(' ', pad);
      }
      break;
    case 's':
      if (wide) {
        s.flags |= WIDE;
        format_string(&out, nullptr, va_arg(ap, const char16_t*), s);
      } else {
        format_string(&out, va_arg(ap, const char*), nullptr, s);
      }
      break;
    case 'd':
    case 'i': {
      s.flags |= SIGN;
      int64_t v = signed_argument(s.length, &ap);
      uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      s.flags &= ~SPECIAL;
      format_number(&out, magnitude, v < 0, 10, s);
      break;
    }
    case 'u':
      s.flags &= ~SPECIAL;
      format_number(&out, unsigned_argument(s.length, &ap), false, 10, s);
      break;
    case 'o':
      format_number(&out, unsigned_argument(s.length, &ap), false, 8, s);
      break;
    case 'x':
      s.flags |= SMALL;
      format_number(&out, unsigned_argument(s.length, &ap), false, 16, s);
      break;
    case 'X':
      format_number(&out, unsigned_argument(s.length, &ap), false, 16, s);
      break;
    case 'p':
      s.flags |= SMALL;
      if (s.precision == NO_PRECISION)
        s.precision = 16;
      format_number(&out, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false, 16, s);
      break;
    default:
      known = false;
      break;
    }
    if (!known)
      break;
    p++;
  }
  va_end(ap);
  if (size > 0)
    buffer[out.position < size ? out.position : size - 1] = 0;
  return static_cast<uint32_t>(out.position);
}

uint32_t boot_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t n = boot_vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

void halt_with_formatted_message(const char* format, ...) {
  static char text[1024];
  va_list args;
  va_start(args, format);
  uint32_t n = boot_vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // Only a line break that made it into the buffer is dropped: a truncated text keeps its end,
  // and nothing is read or written past the buffer.
  if (n > 0 && n < sizeof(text) && text[n - 1] == '\n')
    text[n - 1] = 0;
  halt_with_message(text);
}
