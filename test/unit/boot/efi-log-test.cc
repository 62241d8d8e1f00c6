#include "src/boot/efi-log.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "src/boot/efi-string.h"
#include "src/boot/util.h"
#include "test/unit/boot/test-env.h"

namespace {

class efi_log : public stub_test {};

// Lets the halt loop stall twice, then leaves; any other stall is a failure.
efi_status EFIAPI count_halt_stalls(size_t usec) {
  static int n = 0;
  if (usec != FAKE_HALT_STALL_USEC)
    _exit(1);
  if (++n == 2)
    _exit(FAKE_HALT_EXIT);
  return EFI_SUCCESS;
}

TEST_F(efi_log, warning_in_column_3_makes_the_described_console_calls) {
  console_printf("abc");
  ASSERT_EQ(console.mode.CursorColumn, 3);
  console.mode.Attribute = 0x1f;
  console.calls.clear();

  int line = __LINE__ + 1;
  efi_status s = log_warning(EFI_NOT_FOUND, "No %s here: %m", "kernel");
  EXPECT_EQ(s, EFI_NOT_FOUND);

  std::string digits = std::to_string(line);
  std::u16string message = u"test/unit/boot/efi-log-test.cc:" + std::u16string(digits.begin(), digits.end()) +
                           u"@TestBody: No kernel here: Not found";
  std::vector<console_call> want = {
      output_call(u"\r\n"), attribute_call(14), output_call(message), output_call(u"\r\n"), attribute_call(0x1f),
  };
  EXPECT_EQ(console.calls, want);
  EXPECT_EQ(console.mode.Attribute, 0x1f);
  EXPECT_EQ(console.mode.CursorColumn, 0);
  EXPECT_EQ(log_count, 1u);
}

TEST_F(efi_log, message_in_column_0_starts_without_a_line_break) {
  log_error(EFI_SUCCESS, "x");
  ASSERT_FALSE(console.calls.empty());
  EXPECT_EQ(console.calls[0], attribute_call(12));
}

TEST_F(efi_log, line_breaks_inside_a_message_reapply_the_attribute) {
  console.mode.Attribute = 0x07;
  log_message(EFI_SUCCESS, LOG_INFO, "a\nb");
  std::vector<console_call> want = {
      attribute_call(15), output_call(u"a\r\n"), attribute_call(15 ^ 8), attribute_call(15),
      output_call(u"b"),  output_call(u"\r\n"),  attribute_call(0x07),
  };
  EXPECT_EQ(console.calls, want);
}

// The console text a log line of one string argument writes, and the same format's text when
// formatted into a string (what is measured and passed on).
struct masked_argument_case {
  const char* name;
  std::function<void()> log;
  std::function<char16_t*()> format;
  std::u16string want_logged;
  std::u16string want_formatted;
};

TEST_F(efi_log, control_units_of_string_arguments_are_logged_as_question_marks) {
  const masked_argument_case cases[] = {
      {"line break and a forged call site",
       [] { log_message(EFI_SUCCESS, LOG_INFO, "[%s]", "x\r\nsrc/boot/stub.cc:1@run: forged"); },
       [] { return format_alloc("[%s]", "x\r\nsrc/boot/stub.cc:1@run: forged"); },
       u"[x??src/boot/stub.cc:1@run: forged]", u"[x\r\nsrc/boot/stub.cc:1@run: forged]"},
      {"escape, tab and DEL", [] { log_message(EFI_SUCCESS, LOG_INFO, "[%s]", "\x1b[2J\tz\x7f"); },
       [] { return format_alloc("[%s]", "\x1b[2J\tz\x7f"); }, u"[?[2J?z?]", u"[\x1b[2J\tz\x7f]"},
      // 0x9b is CSI on its own; 0xa0 and above are text.
      {"C1 bytes",
       [] {
         log_message(EFI_SUCCESS, LOG_INFO, "[%s]",
                     "\x9b"
                     "31m\xa0\xc3\xa9");
       },
       [] {
         return format_alloc("[%s]",
                             "\x9b"
                             "31m\xa0\xc3\xa9");
       },
       u"[?31m\u00a0\u00c3\u00a9]",
       u"[\u009b"
       u"31m\u00a0\u00c3\u00a9]"},
      {"wide controls",
       [] {
         log_message(EFI_SUCCESS, LOG_INFO, "[%ls]",
                     u"a\nb\u009b"
                     u"2J\u0085");
       },
       [] {
         return format_alloc("[%ls]",
                             u"a\nb\u009b"
                             u"2J\u0085");
       },
       u"[a?b?2J?]",
       u"[a\nb\u009b"
       u"2J\u0085]"},
      {"wide text is kept", [] { log_message(EFI_SUCCESS, LOG_INFO, "[%ls]", u"\u00e9\u00a0\u2603"); },
       [] { return format_alloc("[%ls]", u"\u00e9\u00a0\u2603"); }, u"[\u00e9\u00a0\u2603]", u"[\u00e9\u00a0\u2603]"},
      {"precision counts the replaced units", [] { log_message(EFI_SUCCESS, LOG_INFO, "[%.3s]", "\n\n\nX"); },
       [] { return format_alloc("[%.3s]", "\n\n\nX"); }, u"[???]", u"[\n\n\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.calls.clear();
    c.log();
    std::vector<std::u16string> outputs;
    for (const auto& call : console.calls)
      if (call.kind == console_call::output_string)
        outputs.push_back(call.text);
    EXPECT_EQ(outputs, (std::vector<std::u16string>{c.want_logged, u"\r\n"}));
    char16_t* formatted = c.format();
    EXPECT_EQ(std::u16string(formatted), c.want_formatted);
    xfree(formatted);
  }

  // The format's own line breaks still break the line.
  console.calls.clear();
  log_message(EFI_SUCCESS, LOG_INFO, "a\n%s", "b\nc");
  std::vector<std::u16string> outputs;
  for (const auto& call : console.calls)
    if (call.kind == console_call::output_string)
      outputs.push_back(call.text);
  EXPECT_EQ(outputs, (std::vector<std::u16string>{u"a\r\n", u"b?c", u"\r\n"}));
}

TEST_F(efi_log, levels_and_colours) {
  struct level_case {
    int level;
    size_t color;
  };
  const level_case cases[] = {{LOG_EMERG, 12}, {LOG_ERR, 12}, {LOG_WARNING, 14}, {LOG_NOTICE, 15}, {LOG_INFO, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    console.calls.clear();
    log_message(EFI_SUCCESS, c.level, "m");
    ASSERT_FALSE(console.calls.empty());
    EXPECT_EQ(console.calls[0], attribute_call(c.color));
  }

  // Above the maximum: nothing written, nothing counted, the status still comes back.
  console.calls.clear();
  uint32_t count = log_count;
  EXPECT_EQ(log_debug(EFI_ABORTED, "hidden"), EFI_ABORTED);
  EXPECT_TRUE(console.calls.empty());
  EXPECT_EQ(log_count, count);

  // At exactly the maximum it is shown, in light gray.
  max_log_level = LOG_DEBUG;
  log_debug(EFI_SUCCESS, "shown");
  ASSERT_FALSE(console.calls.empty());
  EXPECT_EQ(console.calls[0], attribute_call(7));
  EXPECT_EQ(log_count, count + 1);
}

TEST_F(efi_log, levels_outside_the_table_stay_inside_it) {
  max_log_level = 100;
  log_message(EFI_SUCCESS, 42, "m");
  log_message(EFI_SUCCESS, -5, "m");
  std::vector<size_t> attributes;
  for (const auto& c : console.calls)
    if (c.kind == console_call::set_attribute)
      attributes.push_back(c.attribute);
  EXPECT_EQ(attributes, (std::vector<size_t>{7, 0x07, 12, 0x07}));
}

TEST_F(efi_log, console_printf_has_no_colour_line_end_or_count) {
  console_printf("%m %d\n", 5);
  std::vector<console_call> want = {output_call(u"Success 5\r\n"), attribute_call(0x07 ^ 8), attribute_call(0x07)};
  EXPECT_EQ(console.calls, want);
  EXPECT_EQ(log_count, 0u);
}

TEST_F(efi_log, without_a_console_messages_are_dropped) {
  fw.system_table.ConOut = nullptr;
  EXPECT_EQ(log_error(EFI_LOAD_ERROR, "nobody sees this"), EFI_LOAD_ERROR);
  console_printf("nor this");
  EXPECT_TRUE(console.calls.empty());
  EXPECT_EQ(log_count, 0u);
}

TEST_F(efi_log, assertion_logs_one_light_red_line_and_halts) {
  EXPECT_EXIT(
      {
        console.mirror_to_stderr = true;
        stub_assert(1 + 1 == 3);
      },
      ::testing::ExitedWithCode(FAKE_HALT_EXIT),
      "src/boot/efi-log.cc:[0-9]+@efi_assert: corvane-boot: Assertion '1 \\+ 1 == 3' failed at "
      "test/unit/boot/efi-log-test.cc:[0-9]+@TestBody, halting.");
}

TEST_F(efi_log, assertion_halts_by_stalling_60_seconds) {
  stall.halt_escape = false;
  // Let the halt loop run twice, then leave through the escape.
  EXPECT_EXIT(
      {
        fw.boot_services.Stall = count_halt_stalls;
        assert_not_reached();
      },
      ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Code should not be reached");
}

TEST_F(efi_log, assertion_without_a_console_still_halts) {
  EXPECT_EXIT(
      {
        fw.system_table.ConOut = nullptr;
        stub_assert(false);
      },
      ::testing::ExitedWithCode(FAKE_HALT_EXIT), "");
}

TEST_F(efi_log, assertion_while_reporting_one_is_the_nested_halt) {
  EXPECT_EXIT(
      {
        assertion_in_progress = true;
        stub_assert(false);
      },
      ::testing::ExitedWithCode(FAKE_HALT_EXIT), "corvane-boot: Nested assertion failure, halting.");
}

TEST_F(efi_log, halting_reports_show_whatever_the_log_level) {
  struct halt_case {
    const char* name;
    void (*halt)();
    const char* want;
  };
  const halt_case cases[] = {
      {"assertion", [] { stub_assert(1 + 1 == 3); }, "corvane-boot: Assertion '1 \\+ 1 == 3' failed at "},
      {"nested assertion",
       [] {
         assertion_in_progress = true;
         stub_assert(false);
       },
       "^corvane-boot: Nested assertion failure, halting.$"},
      {"fatal halt", [] { print_and_halt(u"corvane-boot: Fatal."); }, "^corvane-boot: Fatal.$"},
  };
  for (int level : {LOG_EMERG, LOG_CRIT}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " at level " << level);
      EXPECT_EXIT(
          {
            max_log_level = level;
            c.halt();
          },
          ::testing::ExitedWithCode(FAKE_HALT_EXIT), c.want);
    }
  }
}

TEST_F(efi_log, message_pause_is_capped_at_four_messages) {
  struct pause_case {
    uint32_t messages;
    std::vector<uint64_t> stalls;
  };
  const pause_case cases[] = {{0, {}}, {1, {2'500'000}}, {3, {7'500'000}}, {10, {10'000'000}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    stall.stalls.clear();
    log_count = c.messages;
    message_pause();
    EXPECT_EQ(stall.stalls, c.stalls);
    EXPECT_EQ(log_count, 0u);
  }
}

}  // namespace
