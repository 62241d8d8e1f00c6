/*
 * Checks what stub_log and console_out_utf8 put on a console: which levels pass the threshold,
 * what text appears and what count comes back. The tests run against a fake firmware bound to the
 * kernel's globals and compare console.text(), or the pieces in console.outputs, with the expected
 * UTF-16. The tables run all their rows in one fixture, so the output is cleared before each row.
 */
#include "kernel/efi/stub-log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/efi/efi-globals.h"
#include "test/fake-firmware/bind-kernel.h"
#include "test/fake-firmware/kernel-console.h"

// The level marker must open the format, so the table's formats are passed as they are.
#pragma clang diagnostic ignored "-Wformat-security"

namespace {

// console and binding take firmware by reference, so firmware must stay declared first: members
// are built in that order and destroyed in reverse. The threshold lives in the global efi_state,
// which outlasts the fixture, so it is reset at both ends.
class stub_log_test : public ::testing::Test {
 protected:
  fake_firmware firmware;
  fake_kernel_console console{firmware};
  kernel_binding binding{firmware};
  stub_log_test() { efi_state.stub_log_threshold = STUB_LOG_THRESHOLD_DEFAULT; }
  ~stub_log_test() override { efi_state.stub_log_threshold = STUB_LOG_THRESHOLD_DEFAULT; }
};

// Widens char by char, so it suits ASCII only; a multi-byte UTF-8 character would not be joined
// into one.
std::u16string widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

TEST_F(stub_log_test, level_marker_selects_prefix_and_threshold) {
  struct log_case {
    const char* name;
    int threshold;
    const char* format;
    std::u16string shown;
    // Counts the formatted characters after the marker, without the prefix or the added carriage
    // return; a message held back gives 0.
    int result;
  };
  // An octal escape takes at most three digits, so "\0013" is byte 0x01 and then the character
  // '3'. In the last row '8' selects no level, so 0x01, '8' and 'x' are all printed and counted:
  // 3.
  const log_case cases[] = {
      {"error at the default", STUB_LOG_THRESHOLD_DEFAULT, "\0013ERROR: no memory\n", u"EFI stub: ERROR: no memory\r\n",
       17},
      {"warning at the default", STUB_LOG_THRESHOLD_DEFAULT, "\0014WARNING: odd\n", u"EFI stub: WARNING: odd\r\n", 13},
      {"info below the default", STUB_LOG_THRESHOLD_DEFAULT, "\0016Loaded initrd\n", u"", 0},
      {"level 5 at the default", STUB_LOG_THRESHOLD_DEFAULT, "\0015x\n", u"", 0},
      {"no level", STUB_LOG_THRESHOLD_DEFAULT, "Mode 0\n", u"Mode 0\r\n", 7},
      {"continuation", STUB_LOG_THRESHOLD_DEFAULT, "\001c more\n", u" more\r\n", 6},
      {"quiet hides errors", STUB_LOG_THRESHOLD_QUIET, "\0013ERROR: x\n", u"", 0},
      {"quiet keeps messages without a level", STUB_LOG_THRESHOLD_QUIET, "plain\n", u"plain\r\n", 6},
      {"debug shows debug", STUB_LOG_THRESHOLD_DEBUG, "\0017dbg\n", u"EFI stub: dbg\r\n", 4},
      {"no marker after 0x01", STUB_LOG_THRESHOLD_DEFAULT, "\0018x", u"\u00018x", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.outputs.clear();
    efi_state.stub_log_threshold = c.threshold;
    EXPECT_EQ(stub_log(c.format), c.result);
    EXPECT_EQ(console.text(), c.shown);
  }
}

TEST_F(stub_log_test, formats_its_arguments) {
  // 7 for "ERROR: ", 9 for the name, 9 for " failed: ", 2 for "0x", 16 digits and the line feed
  // make 44.
  EXPECT_EQ(stub_log("\0013ERROR: %s failed: 0x%lx\n", "LoadFile2", 0x800000000000000eul), 44);
  EXPECT_EQ(console.text(), u"EFI stub: ERROR: LoadFile2 failed: 0x800000000000000e\r\n");
}

TEST_F(stub_log_test, a_long_message_is_cut_at_255_characters_and_marked) {
  std::string line(300, 'm');
  EXPECT_EQ(stub_log("\0013%s", line.c_str()), -1);
  EXPECT_EQ(console.text(), u"EFI stub: " + widen(std::string(255, 'm')) + u"[Message truncated]\r\n");

  console.outputs.clear();
  // Exactly 255 characters is the longest message that is neither cut nor marked.
  std::string fits(255, 'f');
  EXPECT_EQ(stub_log("%s", fits.c_str()), 255);
  EXPECT_EQ(console.text(), widen(fits));
}

TEST_F(stub_log_test, utf8_becomes_utf16_and_invalid_bytes_show_as_latin_1) {
  struct utf8_case {
    const char* name;
    const char* text;
    std::u16string units;
  };
  // A sequence that is not valid UTF-8 is shown byte by byte, each byte as one unit.
  // "\xf4\x90\x80\x80" would decode to 0x110000, just past the last code point, and "\xc0\xaf" is
  // a two-byte spelling of '/' (0x2f).
  const utf8_case cases[] = {
      {"line feed", "a\nb", u"a\r\nb"},
      {"two bytes", "\xc3\xa9", u"\u00e9"},
      {"three bytes", "\xe2\x82\xac", u"\u20ac"},
      {"four bytes", "\xf0\x9f\x98\x80", u"\U0001F600"},
      {"highest code point", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {"above the highest", "\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
      {"overlong", "\xc0\xaf", u"\u00c0\u00af"},
      {"overlong three", "\xe0\x80\xaf", u"\u00e0\u0080\u00af"},
      {"surrogate", "\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
      {"stray continuation", "\x80z", u"\u0080z"},
      {"cut short", "\xe2\x82", u"\u00e2\u0082"},
      {"five leading ones", "\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.outputs.clear();
    console_out_utf8(c.text);
    EXPECT_EQ(console.text(), c.units);
  }
}

TEST_F(stub_log_test, console_output_is_flushed_in_pieces_of_at_most_127_units) {
  std::string text;
  std::u16string want;
  // Each round adds 7 bytes that become 6 units, as the line feed gains a carriage return and the
  // emoji takes a surrogate pair. The 600 units cannot fit in fewer than five pieces of 127.
  for (int i = 0; i < 100; i++) {
    text += "ab\n\xf0\x9f\x98\x80";
    want += u"ab\r\n\U0001F600";
  }
  console_out_utf8(text.c_str());
  EXPECT_EQ(console.text(), want);
  ASSERT_GT(console.outputs.size(), 1u);
  for (const auto& piece : console.outputs)
    EXPECT_LE(piece.size(), 127u);
}

TEST_F(stub_log_test, without_a_console_nothing_is_written) {
  efi_system_table* saved = efi_state.system_table;
  efi_state.system_table = nullptr;
  // The return value still counts the message, 12 characters, although nothing could be printed.
  EXPECT_EQ(stub_log("\0013ERROR: lost\n"), 12);
  efi_state.system_table = saved;
  EXPECT_TRUE(console.outputs.empty());
}

}  // namespace
