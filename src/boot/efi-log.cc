// Levels, console output, assertions, the message pause and halting.

#include "src/boot/efi-log.h"

#include <cstdarg>

#include "platform/efi/system-table.h"
#include "src/boot/efi-globals.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"
#include "src/fundamental/assert-hook.h"

int max_log_level = LOG_INFO;
uint32_t log_count = 0;
bool assertion_in_progress = false;

constexpr uint64_t MESSAGE_PAUSE_USEC = 2'500'000;
constexpr uint32_t MESSAGE_PAUSE_MAX_MESSAGES = 4;
constexpr uint64_t HALT_STALL_USEC = 60'000'000;

static uint8_t log_level_color(int level) {
  // Levels outside the table take the colour of the nearest one instead of reading past it.
  constexpr int last = static_cast<int>(sizeof(LOG_LEVELS) / sizeof(LOG_LEVELS[0])) - 1;
  if (level < 0)
    level = 0;
  if (level > last)
    level = last;
  return LOG_LEVELS[level].color;
}

static efi_simple_text_output_protocol* console() {
  // Without a console the message is dropped; callers that halt still halt.
  return ST ? ST->ConOut : nullptr;
}

// Shows the line whatever the level threshold; log_message_va is the filtered road.
static efi_status log_message_va_unfiltered(efi_status status, int level, const char* format, va_list args) {
  efi_simple_text_output_protocol* con = console();
  if (!con)
    return status;

  int32_t attribute = con->Mode->Attribute;
  if (con->Mode->CursorColumn > 0)
    console_output(con, u"\r\n");
  con->SetAttribute(con, log_level_color(level));
  // The arguments may be text from outside (SMBIOS strings, load options, file names): they must
  // not forge console lines. What is measured or passed on is formatted elsewhere, unmasked.
  printf_internal(status, format, args, /*allocate=*/false, /*mask_arguments=*/true);
  console_output(con, u"\r\n");
  con->SetAttribute(con, static_cast<size_t>(attribute));
  log_count++;
  return status;
}

static efi_status log_message_va(efi_status status, int level, const char* format, va_list args) {
  if (level > max_log_level)
    return status;
  return log_message_va_unfiltered(status, level, format, args);
}

// A report that precedes a halt: the last thing the machine says, so no level hides it.
static void log_fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_message_va_unfiltered(EFI_SUCCESS, LOG_ERR, format, args);
  va_end(args);
}

efi_status log_message_unchecked(efi_status status, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_message_va(status, level, format, args);
  va_end(args);
  return status;
}

efi_status log_message_error_unchecked(efi_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_message_va(status, LOG_ERR, format, args);
  va_end(args);
  return status;
}

efi_status log_message_debug_unchecked(efi_status status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_message_va(status, LOG_DEBUG, format, args);
  va_end(args);
  return status;
}

void console_printf_unchecked(const char* format, ...) {
  if (!console())
    return;
  va_list args;
  va_start(args, format);
  printf_internal(EFI_SUCCESS, format, args, /*allocate=*/false);
  va_end(args);
}

void efi_assert(const char* expression, const char* file, unsigned line, const char* function) {
  if (assertion_in_progress)
    print_and_halt(u"corvane-boot: Nested assertion failure, halting.");
  assertion_in_progress = true;
  log_fatal("%s:%i@%s: corvane-boot: Assertion '%s' failed at %s:%u@%s, halting.", __FILE__, __LINE__, __func__,
            expression, file, line, function);
  halt_forever();
}

void fundamental_assert_failed(const char* expression, const char* file, unsigned line, const char* function) {
  efi_assert(expression, file, line, function);
}

void message_pause() {
  if (log_count == 0)
    return;
  uint32_t n = log_count < MESSAGE_PAUSE_MAX_MESSAGES ? log_count : MESSAGE_PAUSE_MAX_MESSAGES;
  BS->Stall(n * MESSAGE_PAUSE_USEC);
  log_count = 0;
}

void halt_forever() {
  for (;;) {
    if (BS)
      BS->Stall(HALT_STALL_USEC);
    else
      asm volatile("pause" ::: "memory");
  }
}

void print_and_halt(const char16_t* message) {
  efi_simple_text_output_protocol* con = console();
  if (con) {
    if (con->Mode->CursorColumn > 0)
      console_output(con, u"\r\n");
    con->SetAttribute(con, EFI_LIGHTRED | EFI_BLACK);
    console_output(con, message);
  }
  halt_forever();
}
