#pragma once
// The kernel image's bounded formatter, shared by both roads, and the formatted fatal halt.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Conversions: %c %d %i %o %p %s %u %x %X with the flags + space # - 0, a width and a precision
// (numbers or '*'), and the lengths hh h l ll; %ls and %lc take UTF-16 and write UTF-8. Any
// other conversion letter ends the output there. Writes at most size bytes and, when size > 0,
// always a NUL; a UTF-8 sequence that does not fit whole is left out. Returns the length the
// whole output needs, without the NUL.
uint32_t boot_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
uint32_t boot_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Formats into a 1 KiB buffer, drops one final '\n' and halts through halt_with_message.
[[noreturn]] void halt_with_formatted_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
