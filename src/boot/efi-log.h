#pragma once
// Levels, console output, assertions and halting: every message and every programming error of
// the stub ends here.

#include <cstdint>

#include "platform/efi/status.h"
#include "src/boot/format-check.h"

// The workers behind the checked templates below; call those.
efi_status log_message_unchecked(efi_status status, int level, const char* format, ...);
efi_status log_message_error_unchecked(efi_status status, const char* format, ...);
efi_status log_message_debug_unchecked(efi_status status, const char* format, ...);
void console_printf_unchecked(const char* format, ...);

enum log_level : int {
  LOG_EMERG = 0,
  LOG_ALERT = 1,
  LOG_CRIT = 2,
  LOG_ERR = 3,
  LOG_WARNING = 4,
  LOG_NOTICE = 5,
  LOG_INFO = 6,
  LOG_DEBUG = 7,
};

struct log_level_info {
  const char* name;
  uint8_t color;
};
// Indexed by level; the names are the texts accepted from SMBIOS.
inline constexpr log_level_info LOG_LEVELS[] = {
    {"emerg", 12},   {"alert", 12},  {"crit", 12}, {"err", 12},
    {"warning", 14}, {"notice", 15}, {"info", 15}, {"debug", 7},
};

extern int max_log_level;
extern uint32_t log_count;
extern bool assertion_in_progress;

// Shows one line on ConOut when level <= max_log_level and always returns status, which is
// also what a "%m" in the format prints. The format is checked against the arguments when the
// call is compiled.
template <typename... Args>
efi_status log_message(efi_status status, int level, format_for<Args...> format, Args... args) {
  return log_message_unchecked(status, level, format.text, args...);
}
template <typename... Args>
efi_status log_message_error(efi_status status, format_for<Args...> format, Args... args) {
  return log_message_error_unchecked(status, format.text, args...);
}
template <typename... Args>
efi_status log_message_debug(efi_status status, format_for<Args...> format, Args... args) {
  return log_message_debug_unchecked(status, format.text, args...);
}

// Formats straight to the console: no level, colour, line end or count.
template <typename... Args>
void console_printf(format_for<Args...> format, Args... args) {
  console_printf_unchecked(format.text, args...);
}

// Reports the failed check whatever max_log_level says, then halts.
[[noreturn]] void efi_assert(const char* expression, const char* file, unsigned line, const char* function);

// Waits min(log_count, 4) x 2.5 s when messages were shown since the last pause.
void message_pause();

// Shows message in light red on a fresh line, whatever max_log_level says, then halts.
[[noreturn]] void print_and_halt(const char16_t* message);
// Stalls for ever (spins when there are no boot services).
[[noreturn]] void halt_forever();

#define log_full(status, level, fmt, ...) \
  log_message((status), (level), "%s:%i@%s: " fmt, __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define log_error(status, fmt, ...) \
  log_message_error((status), "%s:%i@%s: " fmt, __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define log_warning(status, fmt, ...) log_full((status), LOG_WARNING, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_notice(status, fmt, ...) log_full((status), LOG_NOTICE, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_info(status, fmt, ...) log_full((status), LOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_debug(status, fmt, ...) \
  log_message_debug((status), "%s:%i@%s: " fmt, __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define log_oom() log_error(EFI_OUT_OF_RESOURCES, "Out of memory.")

// The report quotes the expression; stub_assert_text is for checks whose quoted text is not the
// C++ expression itself.
#define stub_assert_text(condition, text) ((condition) ? (void)0 : efi_assert((text), __FILE__, __LINE__, __func__))
#define stub_assert(expression) stub_assert_text((expression), #expression)
#define assert_not_reached() efi_assert("Code should not be reached", __FILE__, __LINE__, __func__)
