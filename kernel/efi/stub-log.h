#pragma once
// The EFI side's log: "EFI stub: " messages with a level marker and a threshold, written to the
// firmware's text console as UTF-16.

#include <cstdint>

// A format may begin with the byte 0x01 and a level digit ('3' error, '4' warning, '6' info,
// '7' debug; "\0013" in a literal), or 0x01 'c' for a continuation that carries no level.
// Messages are printed when their level is below the threshold; ones without a level always.
inline constexpr int STUB_LOG_THRESHOLD_DEFAULT = 5;
inline constexpr int STUB_LOG_THRESHOLD_QUIET = 3;
inline constexpr int STUB_LOG_THRESHOLD_DEBUG = 10;
inline constexpr int STUB_LOG_NO_LEVEL = -1;
// The threshold in force: the one the options set, else STUB_LOG_THRESHOLD_DEFAULT.
int stub_log_current_threshold();

// The level of a format's marker, STUB_LOG_NO_LEVEL without one and for a continuation.
int stub_log_level(const char* format);

// Formats into a 256-byte buffer and prints it, with "EFI stub: " first when the format has a
// level. Returns the characters formatted, 0 when suppressed, -1 when the message did not fit
// (it is then printed cut off, followed by "[Message truncated]\n").
int stub_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Not constexpr, and never defined: a format that fails utf16_log_format's check reaches it
// while the program is compiled, which stops the compile with this name in the message.
void format_must_hold_one_ls_and_nothing_else();

// The format of stub_log_utf16, checked when the program is compiled: exactly one conversion,
// and that one "%ls" ("%%" aside). The image's "%ls" takes UTF-16 text, which the printf
// checker would read as wchar_t text, so such messages go through here instead.
class utf16_log_format {
 public:
  consteval utf16_log_format(const char* format) : format_(format) {  // NOLINT: implicit on purpose
    if (!takes_one_utf16_text(format))
      format_must_hold_one_ls_and_nothing_else();
  }
  const char* text() const { return format_; }

 private:
  static consteval bool takes_one_utf16_text(const char* format) {
    int conversions = 0;
    for (const char* p = format; *p; p++) {
      if (*p != '%')
        continue;
      if (p[1] == '%') {
        p++;
        continue;
      }
      if (p[1] != 'l' || p[2] != 's')
        return false;
      conversions++;
      p += 2;
    }
    return conversions == 1;
  }
  const char* format_;
};

// As stub_log, for a message that shows one UTF-16 text (NUL-terminated) as UTF-8.
int stub_log_utf16(utf16_log_format format, const char16_t* text);

// UTF-8 text to the firmware console, '\n' as CR LF; invalid sequences are shown byte by byte.
void console_out_utf8(const char* text);
// One NUL-terminated UTF-16 string to the firmware's text console; nothing without a console.
void console_out_utf16(const char16_t* text);
