// The formatter and the string toolkit of the stub.

#include "src/boot/efi-string.h"

#include <cstdarg>

#include "platform/efi/system-table.h"
#include "src/boot/efi-log.h"
#include "src/boot/util.h"

size_t strlen8(const char* s) {
  return strnlen8(s, SIZE_MAX);
}

size_t strnlen8(const char* s, size_t n) {
  if (!s)
    return 0;
  size_t len = 0;
  while (len < n && s[len] != 0)
    len++;
  return len;
}

size_t strlen16(const char16_t* s) {
  return strnlen16(s, SIZE_MAX);
}

size_t strnlen16(const char16_t* s, size_t n) {
  if (!s)
    return 0;
  size_t len = 0;
  while (len < n && s[len] != 0)
    len++;
  return len;
}

static int sign_of(int d) {
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

int compare_str8(const char* a, const char* b, size_t n) {
  if (!a || !b)
    return a == b ? 0 : (a ? 1 : -1);
  for (size_t i = 0; i < n; i++) {
    auto x = static_cast<signed char>(a[i]);
    auto y = static_cast<signed char>(b[i]);
    if (x != y)
      return sign_of(x - y);
    if (x == 0)
      return 0;
  }
  return 0;
}

static int compare_str16_by(const char16_t* a, const char16_t* b, char16_t (*fold)(char16_t)) {
  if (!a || !b)
    return a == b ? 0 : (a ? 1 : -1);
  for (;; a++, b++) {
    char16_t x = fold(*a);
    char16_t y = fold(*b);
    if (x != y)
      return x < y ? -1 : 1;
    if (x == 0)
      return 0;
  }
}

static char16_t fold_none(char16_t c) {
  return c;
}
static char16_t fold_ascii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c;
}

int compare_str16(const char16_t* a, const char16_t* b) {
  return compare_str16_by(a, b, fold_none);
}
int compare_str16_nocase(const char16_t* a, const char16_t* b) {
  return compare_str16_by(a, b, fold_ascii);
}

char* xcopy_str8_n(const char* s, size_t n) {
  if (!s)
    return nullptr;
  size_t len = strnlen8(s, n);
  char* copy = xnew_array<char>(len + 1);
  memcpy_internal(copy, s, len);
  copy[len] = 0;
  return copy;
}

char16_t* xcopy_str16_n(const char16_t* s, size_t n) {
  if (!s)
    return nullptr;
  size_t len = strnlen16(s, n);
  char16_t* copy = xnew_array<char16_t>(len + 1);
  memcpy_internal(copy, s, len * sizeof(char16_t));
  copy[len] = 0;
  return copy;
}

char16_t* xstrn8_to_16(const char* s, size_t n) {
  stub_assert_text(s || n == 0, "str8 || n == 0");
  // Bounding by the NUL first sizes the result from the real length (n may be SIZE_MAX) and
  // lets a NUL end the text even inside a multi-byte sequence.
  size_t len = strnlen8(s, n);
  char16_t* out = xnew_array<char16_t>(len + 1);
  auto in = reinterpret_cast<const uint8_t*>(s);
  size_t i = 0, o = 0;
  while (i < len) {
    uint8_t c = in[i];
    if (c < 0x80) {
      out[o++] = c;
      i++;
      continue;
    }
    size_t seq;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      seq = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      seq = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      seq = 4;
      cp = c & 0x07;
    } else if ((c & 0xfc) == 0xf8) {
      seq = 5;
      cp = c & 0x03;
    } else if ((c & 0xfe) == 0xfc) {
      seq = 6;
      cp = c & 0x01;
    } else {
      i++;  // stray continuation byte, 0xfe or 0xff
      continue;
    }
    if (len - i < seq)
      break;
    bool valid = true;
    for (size_t k = 1; k < seq; k++) {
      uint8_t b = in[i + k];
      if ((b & 0xc0) != 0x80)
        valid = false;
      cp = (cp << 6) | (b & 0x3f);
    }
    i += seq;
    if (valid && (cp <= 0xd7ff || (cp >= 0xe000 && cp <= 0xffff)))
      out[o++] = static_cast<char16_t>(cp);
  }
  out[o] = 0;
  return out;
}

char16_t* hex_string_of_bytes(const void* data, size_t n) {
  static constexpr char16_t DIGITS[] = u"0123456789abcdef";
  size_t units = 0;
  stub_assert_text(mul_safe(n, 2, &units), "MUL_ASSIGN_SAFE(&size, n)");
  char16_t* out = xnew_array<char16_t>(units + 1);
  auto bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 0xf];
  }
  out[units] = 0;
  return out;
}

static bool is_blank8(char c) {
  return c == ' ' || c == '\t';
}

char* line_get_key_value(char* text, size_t* pos, char** out_key, char** out_value) {
  stub_assert_text(text, "s");
  stub_assert(pos);
  for (;;) {
    char* line = text + *pos;
    if (*line == 0)
      return nullptr;

    size_t len = 0;
    while (line[len] != 0 && line[len] != '\n' && line[len] != '\r')
      len++;
    *pos += len;
    if (line[len] != 0) {
      line[len] = 0;
      *pos += 1;
    }

    while (is_blank8(*line)) {
      line++;
      len--;
    }
    while (len > 0 && is_blank8(line[len - 1]))
      line[--len] = 0;

    if (len == 0 || line[0] == '#')
      continue;
    char* eq = line;
    while (*eq != 0 && *eq != '=')
      eq++;
    if (*eq == 0)
      continue;

    *eq = 0;
    char* value = eq + 1;
    while (*value == '=')
      value++;
    size_t vlen = strlen8(value);
    if (vlen > 0 && (value[0] == '"' || value[0] == '\'')) {
      if (vlen == 1) {
        value++;  // a lone quote: empty value
      } else if (value[vlen - 1] == value[0]) {
        value[vlen - 1] = 0;
        value++;
      }
    }
    if (out_key)
      *out_key = line;
    if (out_value)
      *out_value = value;
    return line;
  }
}

// One set "[...]" at p (just after the '['). Returns the unit after the closing ']' on a
// match, or null when the unit is not a member or the set is unterminated.
static const char16_t* match_set(const char16_t* p, char16_t unit, bool* out_unterminated) {
  bool member = false;
  bool first = true;
  *out_unterminated = false;
  for (;;) {
    if (*p == 0) {
      *out_unterminated = true;
      return nullptr;
    }
    if (*p == u']' && !first)
      return member ? p + 1 : nullptr;
    first = false;

    char16_t low = *p;
    if (low == u'\\') {
      p++;
      if (*p == 0) {
        *out_unterminated = true;
        return nullptr;
      }
      low = *p;
    }
    p++;
    // A '-' forms a range only between two members: not before the closing ']'.
    if (*p == u'-' && p[1] != 0 && p[1] != u']') {
      p++;
      char16_t high = *p;
      if (high == u'\\') {
        p++;
        if (*p == 0) {
          *out_unterminated = true;
          return nullptr;
        }
        high = *p;
      }
      p++;
      if (low <= unit && unit <= high)
        member = true;
    } else if (low == unit) {
      member = true;
    }
  }
}

bool efi_fnmatch_prefix(const char16_t* pattern, const char16_t* haystack) {
  stub_assert_text(haystack, "h");
  stub_assert(pattern);
  const char16_t* p = pattern;
  const char16_t* h = haystack;
  const char16_t* star_p = nullptr;  // the pattern after the most recent star
  const char16_t* star_h = nullptr;  // where that star's run currently ends

  for (;;) {
    if (*p == 0) {
      if (*h == 0)
        return true;
    } else if (*p == u'*') {
      while (*p == u'*')
        p++;
      star_p = p;
      star_h = h;
      continue;
    } else if (*h != 0) {
      const char16_t* next = nullptr;
      if (*p == u'?') {
        next = p + 1;
      } else if (*p == u'[') {
        bool unterminated = false;
        next = match_set(p + 1, *h, &unterminated);
        if (unterminated)
          return false;
      } else if (*p == u'\\') {
        if (p[1] == 0)
          return false;
        next = p[1] == *h ? p + 2 : nullptr;
      } else {
        next = *p == *h ? p + 1 : nullptr;
      }
      if (next) {
        p = next;
        h++;
        continue;
      }
    }
    // Mismatch: let the last star take one more unit, if it can.
    if (!star_p || *star_h == 0)
      return false;
    star_h++;
    h = star_h;
    p = star_p;
  }
}

void cmdline_sanitize(char16_t* s) {
  if (!s)
    return;
  size_t len = strlen16(s);
  for (size_t i = 0; i < len; i++)
    if (s[i] <= 0x20 || s[i] == 0x7f)
      s[i] = u' ';
  size_t start = 0;
  while (start < len && s[start] == u' ')
    start++;
  size_t end = len;
  while (end > start && s[end - 1] == u' ')
    end--;
  memmove_internal(s, s + start, (end - start) * sizeof(char16_t));
  s[end - start] = 0;
}

bool parse_number16(const char16_t* s, uint64_t* out_value, const char16_t** out_tail) {
  stub_assert(s);
  uint64_t value = 0;
  while (*s >= u'0' && *s <= u'9') {
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, uint64_t(*s - u'0'), &value))
      return false;
    s++;
  }
  if (out_value)
    *out_value = value;
  if (out_tail)
    *out_tail = s;
  return true;
}

// ---- Formatter ----

namespace {

constexpr size_t STACK_BUF_UNITS = 128;
constexpr size_t PRECISION_UNSET = SIZE_MAX;

struct format_context {
  char16_t stack_buf[STACK_BUF_UNITS];
  char16_t* heap_buf;
  char16_t* buf;
  size_t n_buf;
  size_t n;
  efi_status status;
  const char* format;
  va_list args;
  bool mask_arguments;  // string arguments get their control units replaced
};

struct format_spec {
  size_t width = 0;
  size_t precision = PRECISION_UNSET;
  bool zero_pad = false;
  bool left_align = false;
  bool alternate_form = false;
  bool long_size = false;
  bool long_long_size = false;
  bool precision_seen = false;
  const char* str = nullptr;
  const char16_t* wstr = nullptr;
  bool masked = false;  // control units are written as '?'
  bool is_signed = false;
  bool lowercase = false;
  uint8_t base = 0;
  char sign_char = 0;
};

constexpr const char* WARNING_STATUS_TEXTS[] = {
    "Success",          "Unknown glyph", "Delete failure", "Write failure",
    "Buffer too small", "Stale data",    "File system",    "Reset required",
};

constexpr const char* ERROR_STATUS_TEXTS[] = {
    "Error",
    "Load error",
    "Invalid parameter",
    "Unsupported",
    "Bad buffer size",
    "Buffer too small",
    "Not ready",
    "Device error",
    "Write protected",
    "Out of resources",
    "Volume corrupt",
    "Volume full",
    "No media",
    "Media changed",
    "Not found",
    "Access denied",
    "No response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP error",
    "TFTP error",
    "Protocol error",
    "Incompatible version",
    "Security violation",
    "CRC error",
    "End of media",
    "Reserved (29)",
    "Reserved (30)",
    "End of file",
    "Invalid language",
    "Compromised data",
    "IP address conflict",
    "HTTP error",
};
static_assert(sizeof(WARNING_STATUS_TEXTS) / sizeof(WARNING_STATUS_TEXTS[0]) == 8);
static_assert(sizeof(ERROR_STATUS_TEXTS) / sizeof(ERROR_STATUS_TEXTS[0]) == 36);

void grow_buf(format_context* ctx, size_t need) {
  stub_assert_text(add_safe(need, ctx->n, &need), "INC_SAFE(&need, ctx->n)");
  if (need < ctx->n_buf)
    return;
  size_t capacity = 0;
  if (!mul_safe(need, 2, &capacity))
    capacity = need;
  char16_t* grown = xnew_array<char16_t>(capacity);
  memcpy_internal(grown, ctx->buf, ctx->n * sizeof(char16_t));
  xfree(ctx->heap_buf);
  ctx->buf = ctx->heap_buf = grown;
  ctx->n_buf = capacity;
}

void push_str(format_context* ctx, const format_spec* sp) {
  stub_assert(sp->str || sp->wstr);
  size_t units = sp->precision;
  size_t fill = sp->width > units ? sp->width - units : 0;
  grow_buf(ctx, sp->width > units ? sp->width : units);

  if (!sp->left_align)
    for (size_t i = 0; i < fill; i++)
      ctx->buf[ctx->n++] = u' ';
  for (size_t i = 0; i < units; i++) {
    char16_t unit = sp->wstr ? sp->wstr[i] : static_cast<char16_t>(static_cast<uint8_t>(sp->str[i]));
    // C0, DEL and C1 (0x9b is a one-unit escape on some terminals): text from outside must not
    // move the cursor, end the line or start an escape sequence of a log line.
    if (sp->masked && (unit < 0x20 || (unit >= 0x7f && unit <= 0x9f)))
      unit = u'?';
    ctx->buf[ctx->n++] = unit;
  }
  if (sp->left_align)
    for (size_t i = 0; i < fill; i++)
      ctx->buf[ctx->n++] = u' ';
  stub_assert(ctx->n < ctx->n_buf);
}

void push_text8(format_context* ctx, format_spec* sp, const char* text) {
  sp->str = text;
  sp->wstr = nullptr;
  sp->precision = strlen8(text);
  push_str(ctx, sp);
}

void push_num(format_context* ctx, format_spec* sp, uint64_t value) {
  stub_assert_text(sp->base == 10 || sp->base == 16, "IN_SET(sp->base, 10, 16)");
  const char* digits = sp->lowercase ? "0123456789abcdef" : "0123456789ABCDEF";

  if (value == 0 && sp->precision == 0)
    return;

  uint64_t magnitude = value;
  if (sp->is_signed && static_cast<int64_t>(value) < 0) {
    sp->sign_char = '-';
    // Unsigned negation gives the magnitude of every value, the most negative one included.
    magnitude = 0 - value;
  }

  char16_t tmp[64];
  size_t n_digits = 0;
  do {
    tmp[n_digits++] = static_cast<char16_t>(digits[magnitude % sp->base]);
    magnitude /= sp->base;
  } while (magnitude != 0);

  size_t body = n_digits > sp->precision ? n_digits : sp->precision;
  size_t length = body;
  stub_assert_text(add_safe(length, (sp->sign_char ? 1 : 0) + (sp->alternate_form ? 2 : 0), &length),
                   "INC_SAFE(&length, prefix)");
  size_t total = sp->width > length ? sp->width : length;
  grow_buf(ctx, total);

  size_t zeros = body - n_digits;
  if (sp->zero_pad)
    zeros += total - length;
  if (!sp->zero_pad && !sp->left_align)
    for (size_t i = length; i < total; i++)
      ctx->buf[ctx->n++] = u' ';
  if (sp->sign_char)
    ctx->buf[ctx->n++] = static_cast<char16_t>(sp->sign_char);
  if (sp->alternate_form) {
    ctx->buf[ctx->n++] = u'0';
    ctx->buf[ctx->n++] = sp->lowercase ? u'x' : u'X';
  }
  for (size_t i = 0; i < zeros; i++)
    ctx->buf[ctx->n++] = u'0';
  while (n_digits > 0)
    ctx->buf[ctx->n++] = tmp[--n_digits];
  if (sp->left_align && !sp->zero_pad)
    for (size_t i = length; i < total; i++)
      ctx->buf[ctx->n++] = u' ';
  stub_assert(ctx->n < ctx->n_buf);
}

// Reads the digits at ctx->format; anything above INT32_MAX is a programming error.
size_t parse_decimal(format_context* ctx) {
  uint64_t value = 0;
  while (*ctx->format >= '0' && *ctx->format <= '9') {
    value = value * 10 + static_cast<uint64_t>(*ctx->format - '0');
    if (value > 2147483647)
      assert_not_reached();
    ctx->format++;
  }
  return static_cast<size_t>(value);
}

void push_status(format_context* ctx, format_spec* sp) {
  efi_status s = ctx->status;
  if (s <= 7) {
    push_text8(ctx, sp, WARNING_STATUS_TEXTS[s]);
    return;
  }
  if (efi_status_is_error(s) && (s & ~EFI_ERROR_BIT) <= 35) {
    push_text8(ctx, sp, ERROR_STATUS_TEXTS[s & ~EFI_ERROR_BIT]);
    return;
  }
  sp->alternate_form = true;
  sp->lowercase = true;
  sp->base = 16;
  sp->precision = 0;
  push_num(ctx, sp, s);
}

void handle_format_specifier(format_context* ctx) {
  format_spec sp{};
  for (;;) {
    char c = *ctx->format++;
    switch (c) {
    case '-':
      sp.left_align = true;
      continue;
    case '+':
    case ' ':
      sp.sign_char = c;
      continue;
    case '#':
      sp.alternate_form = true;
      continue;
    case '0':
      if (!sp.precision_seen) {
        sp.zero_pad = true;
        continue;
      }
      [[fallthrough]];
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      ctx->format--;
      if (sp.precision_seen)
        sp.precision = parse_decimal(ctx);
      else
        sp.width = parse_decimal(ctx);
      continue;
    case '*': {
      int v = va_arg(ctx->args, int);
      if (sp.precision_seen) {
        if (v >= 0)
          sp.precision = static_cast<size_t>(v);
      } else if (v < 0) {
        sp.left_align = true;
        sp.width = static_cast<size_t>(-static_cast<int64_t>(v));
      } else {
        sp.width = static_cast<size_t>(v);
      }
      continue;
    }
    case '.':
      sp.precision_seen = true;
      continue;
    case 'h':
      continue;
    case 'l':
      if (sp.long_size) {
        sp.long_size = false;
        sp.long_long_size = true;
      } else {
        sp.long_size = true;
      }
      continue;
    case 'j':
    case 'z':
    case 't':
      sp.long_size = true;
      sp.long_long_size = false;
      continue;
    case '%':
      push_text8(ctx, &sp, "%");
      return;
    case 'c': {
      char16_t unit = static_cast<char16_t>(va_arg(ctx->args, int));
      sp.wstr = &unit;
      sp.str = nullptr;
      sp.precision = 1;
      push_str(ctx, &sp);
      return;
    }
    case 's':
      if (sp.long_size) {
        const char16_t* s = va_arg(ctx->args, const char16_t*);
        if (!s) {
          push_text8(ctx, &sp, "(null)");
          return;
        }
        sp.wstr = s;
        sp.precision = strnlen16(s, sp.precision);
        sp.masked = ctx->mask_arguments;
      } else {
        const char* s = va_arg(ctx->args, const char*);
        if (!s) {
          push_text8(ctx, &sp, "(null)");
          return;
        }
        sp.str = s;
        sp.precision = strnlen8(s, sp.precision);
        sp.masked = ctx->mask_arguments;
      }
      push_str(ctx, &sp);
      return;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X': {
      sp.is_signed = c == 'd' || c == 'i';
      sp.base = c == 'x' || c == 'X' ? 16 : 10;
      sp.lowercase = c == 'x';
      if (sp.precision == PRECISION_UNSET)
        sp.precision = 1;
      uint64_t value;
      if (sp.long_size || sp.long_long_size)
        value = va_arg(ctx->args, uint64_t);
      else if (sp.is_signed)
        value = static_cast<uint64_t>(static_cast<int64_t>(va_arg(ctx->args, int)));
      else
        value = va_arg(ctx->args, unsigned);
      push_num(ctx, &sp, value);
      return;
    }
    case 'p': {
      const void* p = va_arg(ctx->args, const void*);
      if (!p) {
        push_text8(ctx, &sp, "(null)");
        return;
      }
      sp.alternate_form = true;
      sp.lowercase = true;
      sp.base = 16;
      sp.precision = 0;
      push_num(ctx, &sp, reinterpret_cast<uintptr_t>(p));
      return;
    }
    case 'm':
      push_status(ctx, &sp);
      return;
    default:
      assert_not_reached();
    }
  }
}

}  // namespace

char16_t* printf_internal(efi_status status, const char* format, va_list args, bool allocate, bool mask_arguments) {
  stub_assert(format);
  format_context ctx;
  ctx.mask_arguments = mask_arguments;
  ctx.heap_buf = nullptr;
  ctx.buf = ctx.stack_buf;
  ctx.n_buf = STACK_BUF_UNITS;
  ctx.n = 0;
  ctx.status = status;
  ctx.format = format;
  va_copy(ctx.args, args);

  while (*ctx.format != 0) {
    if (*ctx.format == '%') {
      ctx.format++;
      handle_format_specifier(&ctx);
      continue;
    }
    format_spec sp{};
    if (*ctx.format == '\n') {
      sp.str = "\r\n";
      sp.precision = 2;
      ctx.format++;
    } else {
      const char* run = ctx.format;
      while (*ctx.format != 0 && *ctx.format != '%' && *ctx.format != '\n')
        ctx.format++;
      sp.str = run;
      sp.precision = static_cast<size_t>(ctx.format - run);
    }
    push_str(&ctx, &sp);
  }
  va_end(ctx.args);

  stub_assert(ctx.n < ctx.n_buf);
  ctx.buf[ctx.n] = 0;

  if (allocate) {
    if (ctx.heap_buf)
      return ctx.heap_buf;
    char16_t* result = xnew_array<char16_t>(ctx.n + 1);
    memcpy_internal(result, ctx.stack_buf, (ctx.n + 1) * sizeof(char16_t));
    return result;
  }
  output_string_safe(ST ? ST->ConOut : nullptr, ctx.buf);
  xfree(ctx.heap_buf);
  return nullptr;
}

char16_t* format_alloc_unchecked(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char16_t* result = printf_internal(EFI_SUCCESS, format, args, /*allocate=*/true);
  va_end(args);
  return result;
}

static void console_attribute_refresh(efi_simple_text_output_protocol* self, int32_t attribute) {
  // Setting a different value first makes the firmware emit the attribute again after a line
  // break, which some terminals reset.
  self->SetAttribute(self, static_cast<size_t>(attribute ^ 8));
  self->SetAttribute(self, static_cast<size_t>(attribute));
}

void output_string_safe(efi_simple_text_output_protocol* self, const char16_t* s) {
  stub_assert(self);
  stub_assert(s);
  int32_t attribute = self->Mode->Attribute;
  const char16_t* piece = s;
  for (;;) {
    const char16_t* lf = piece;
    while (*lf != 0 && *lf != u'\n')
      lf++;
    if (*lf == 0) {
      console_output(self, piece);
      return;
    }
    if (lf[1] == 0) {
      console_output(self, piece);
      console_attribute_refresh(self, attribute);
      return;
    }
    size_t units = static_cast<size_t>(lf - piece) + 1;
    char16_t* copy = xcopy_str16_n(piece, units);
    console_output(self, copy);
    console_attribute_refresh(self, attribute);
    xfree(copy);
    piece = lf + 1;
  }
}
