// Leveled log of the EFI side and the UTF-8 to UTF-16 console writer.

#include "kernel/efi/stub-log.h"

#include <bit>
#include <cstdarg>

#include "kernel/decompressor/format.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-globals.h"

int stub_log_current_threshold() {
  return efi_state.stub_log_threshold != 0 ? efi_state.stub_log_threshold : STUB_LOG_THRESHOLD_DEFAULT;
}

namespace {

constexpr char LOG_MARKER = 0x01;
constexpr char LOG_CONTINUATION = 'c';
constexpr size_t LOG_BUFFER_SIZE = 256;
constexpr size_t CONSOLE_UNITS = 128;
// One input step appends at most two units (CR LF, or a surrogate pair).
constexpr size_t CONSOLE_FLUSH_AT = CONSOLE_UNITS - 2;

bool has_marker(const char* format) {
  return format[0] == LOG_MARKER && ((format[1] >= '0' && format[1] <= '7') || format[1] == LOG_CONTINUATION);
}

// One code point from the text and the bytes it spans. A plain byte, a stray continuation byte
// and an invalid, overlong or out-of-range sequence all stand for the byte itself (Latin-1).
uint32_t decode_utf8(const uint8_t* s, size_t* out_length) {
  int n = std::countl_one(s[0]);
  if (n >= 2 && n <= 4) {
    uint32_t cp = s[0] & ((1u << (7 - n)) - 1);
    int i = 1;
    // The range test also stops at the NUL, so nothing past the text is read.
    for (; i < n && s[i] >= 0x80 && s[i] <= 0xbf; i++)
      cp = cp << 6 | (s[i] & 0x3f);
    int shortest = (cp > 0x7f) + (cp > 0x7ff) + (cp > 0xffff);
    if (i == n && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff) && shortest == n - 1) {
      *out_length = static_cast<size_t>(n);
      return cp;
    }
  }
  *out_length = 1;
  return s[0];
}

}  // namespace

int stub_log_level(const char* format) {
  if (format[0] == LOG_MARKER && format[1] >= '0' && format[1] <= '7')
    return format[1] - '0';
  return STUB_LOG_NO_LEVEL;
}

namespace {

int log_formatted(const char* format, va_list args) {
  int level = stub_log_level(format);
  if (level >= stub_log_current_threshold())
    return 0;
  if (level != STUB_LOG_NO_LEVEL)
    console_out_utf8("EFI stub: ");
  if (has_marker(format))
    format += 2;

  char buffer[LOG_BUFFER_SIZE];
  uint32_t n = boot_vsnprintf(buffer, sizeof(buffer), format, args);
  console_out_utf8(buffer);
  if (n >= LOG_BUFFER_SIZE) {
    console_out_utf8("[Message truncated]\n");
    return -1;
  }
  return static_cast<int>(n);
}

// The variadic hand-over of stub_log_utf16, whose format was checked by its own rule.
int log_unchecked(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = log_formatted(format, args);
  va_end(args);
  return n;
}

}  // namespace

int stub_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = log_formatted(format, args);
  va_end(args);
  return n;
}

int stub_log_utf16(utf16_log_format format, const char16_t* text) {
  return log_unchecked(format.text(), text);
}

void console_out_utf8(const char* text) {
  char16_t buffer[CONSOLE_UNITS];
  size_t n = 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  while (*s) {
    if (*s == '\n')
      buffer[n++] = u'\r';
    size_t length = 1;
    uint32_t cp = decode_utf8(s, &length);
    s += length;
    if (cp <= 0xffff) {
      buffer[n++] = static_cast<char16_t>(cp);
    } else {
      buffer[n++] = static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
      buffer[n++] = static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
    }
    if (n >= CONSOLE_FLUSH_AT) {
      buffer[n] = 0;
      console_out_utf16(buffer);
      n = 0;
    }
  }
  if (n > 0) {
    buffer[n] = 0;
    console_out_utf16(buffer);
  }
}

void console_out_utf16(const char16_t* text) {
  efi_console_output(text);
}
