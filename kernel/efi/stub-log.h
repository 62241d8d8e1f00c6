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

// UTF-8 text to the firmware console, '\n' as CR LF; invalid sequences are shown byte by byte.
void console_out_utf8(const char* text);
// One NUL-terminated UTF-16 string to the firmware's text console; nothing without a console.
void console_out_utf16(const char16_t* text);
