/*
 * Checks boot_snprintf and halt_with_formatted_message against fixed expected output. A table
 * pairs a call with the text it should give, and one loop runs the table through growing buffer
 * sizes, comparing the returned length, the truncated text and the bytes past the end. Separate
 * tests pin down where a cut falls inside a UTF-8 sequence. The halt tests run in a child process,
 * because the call under test ends it, and match the whole text that the child leaves behind.
 */
#include "kernel/decompressor/format.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "test/unit/kernel/kernel-test-env.h"

// The cases use conversions the host printf checker rejects (%ls, %lc) or flags (%p precision).
#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
#pragma clang diagnostic ignored "-Wformat-extra-args"

namespace {

using format_call = uint32_t (*)(char* buffer, size_t size);

// A case holds a call rather than a finished string because the same format has to be run again
// for each buffer size. The lambdas capture nothing, which is what lets them convert to the plain
// function pointer in call; strings they need therefore live at namespace scope.
struct format_case {
  const char* name;
  format_call call;
  // Does double duty: its text is compared, and its length is the value the call must return
  // whatever the buffer size. An expected text can't contain a NUL, since the result is read back
  // as a C string.
  std::string want;
  bool multi_byte = false;  // truncation may stop early rather than split a UTF-8 sequence
};

const std::u16string E_ACUTE = u"\u00e9";
// A high surrogate followed by something other than a low one. It becomes U+FFFD (ef bf bd), and
// the x after it must still come out rather than be swallowed as the second half of a pair.
const char16_t LONE_HIGH[] = {0xd800, u'x', 0};
// U+1F600 as a surrogate pair: 0x10000 + (0x3d << 10) + 0x200. Two UTF-16 units turn into four
// UTF-8 bytes, f0 9f 98 80.
const char16_t PAIR[] = {0xd83d, 0xde00, 0};
// Characters of 1, 2, 3, 4 and 1 UTF-8 bytes, so they end at byte offsets 1, 3, 6, 10 and 11. A
// precision counts bytes: with 9 the pair would end at 10, so output stops after 6 bytes, while 10
// lets the pair in and leaves out only the b.
const char16_t MIXED[] = {u'a', 0x00e9, 0x20ac, 0xd83d, 0xde00, u'b', 0};

// Several rows differ from a hosted printf on purpose. %p gives 16 zero-padded digits with no 0x
// unless # is set, and %z or an unknown letter ends the output there, dropping the text after it.
// The short forms cut the argument first: 0x1ff as %hhd keeps 0xff and prints -1, and 0x18000 as
// %hd keeps 0x8000 and prints -32768. A null string prints (null) only if the precision leaves
// room for its six characters.
const format_case FORMAT_CASES[] = {
    {"plain text", [](char* b, size_t n) { return boot_snprintf(b, n, "hello"); }, "hello"},
    {"percent", [](char* b, size_t n) { return boot_snprintf(b, n, "100%%!"); }, "100%!"},
    {"d width 5", [](char* b, size_t n) { return boot_snprintf(b, n, "%5d", -42); }, "  -42"},
    {"d left", [](char* b, size_t n) { return boot_snprintf(b, n, "%-5d|", -42); }, "-42  |"},
    {"d zero pad", [](char* b, size_t n) { return boot_snprintf(b, n, "%05d", -42); }, "-0042"},
    {"d plus", [](char* b, size_t n) { return boot_snprintf(b, n, "%+d %+d", 7, -7); }, "+7 -7"},
    {"d space", [](char* b, size_t n) { return boot_snprintf(b, n, "% d", 7); }, " 7"},
    {"i int min", [](char* b, size_t n) { return boot_snprintf(b, n, "%i", std::numeric_limits<int>::min()); },
     "-2147483648"},
    {"lld min", [](char* b, size_t n) { return boot_snprintf(b, n, "%lld", std::numeric_limits<long long>::min()); },
     "-9223372036854775808"},
    {"hhd wraps", [](char* b, size_t n) { return boot_snprintf(b, n, "%hhd %hd", 0x1ff, 0x18000); }, "-1 -32768"},
    {"d precision 0 of 0", [](char* b, size_t n) { return boot_snprintf(b, n, "[%.0d]", 0); }, "[]"},
    {"d of 0", [](char* b, size_t n) { return boot_snprintf(b, n, "%d", 0); }, "0"},
    {"d precision", [](char* b, size_t n) { return boot_snprintf(b, n, "%.4d|%6.3d", 7, -5); }, "0007|  -005"},
    {"precision beats zero pad", [](char* b, size_t n) { return boot_snprintf(b, n, "%06.2d", 5); }, "    05"},
    {"star width and precision", [](char* b, size_t n) { return boot_snprintf(b, n, "%*.*d|%*d", 6, 3, 5, -4, 1); },
     "   005|1   "},
    {"negative star precision", [](char* b, size_t n) { return boot_snprintf(b, n, "%.*d", -1, 5); }, "5"},
    {"u max", [](char* b, size_t n) { return boot_snprintf(b, n, "%u", 4294967295u); }, "4294967295"},
    {"lu max", [](char* b, size_t n) { return boot_snprintf(b, n, "%lu", std::numeric_limits<uint64_t>::max()); },
     "18446744073709551615"},
    {"llu powers",
     [](char* b, size_t n) {
       // 2^16, 2^32 and 2^48: values whose low 16-bit pieces are all zero, where a conversion
       // working in pieces could lose a carry or a zero.
       return boot_snprintf(b, n, "%llu %llu %llu", 65536ull, 4294967296ull, 281474976710656ull);
     },
     "65536 4294967296 281474976710656"},
    {"lu digit groups", [](char* b, size_t n) { return boot_snprintf(b, n, "%lu", 10000200003000040000ul); },
     "10000200003000040000"},
    {"u special ignored", [](char* b, size_t n) { return boot_snprintf(b, n, "%#u", 9u); }, "9"},
    {"hhu", [](char* b, size_t n) { return boot_snprintf(b, n, "%hhu %hu", 0x1ff, 0x18000); }, "255 32768"},
    {"x special", [](char* b, size_t n) { return boot_snprintf(b, n, "%#x", 255); }, "0xff"},
    {"X special", [](char* b, size_t n) { return boot_snprintf(b, n, "%#X", 255); }, "0XFF"},
    {"x special zero pad", [](char* b, size_t n) { return boot_snprintf(b, n, "%#08x", 0xbeef); }, "0x00beef"},
    {"x special width", [](char* b, size_t n) { return boot_snprintf(b, n, "%#8x", 0xbeef); }, "  0xbeef"},
    {"x special precision 0", [](char* b, size_t n) { return boot_snprintf(b, n, "[%#.0x]", 0); }, "[]"},
    {"lx", [](char* b, size_t n) { return boot_snprintf(b, n, "%lx", 0xfedcba9876543210ul); }, "fedcba9876543210"},
    {"o special", [](char* b, size_t n) { return boot_snprintf(b, n, "%#o %#o", 8, 0); }, "010 0"},
    {"llo max, 22 digits",
     [](char* b, size_t n) { return boot_snprintf(b, n, "%llo", std::numeric_limits<uint64_t>::max()); },
     "1777777777777777777777"},
    {"llo max special",
     [](char* b, size_t n) { return boot_snprintf(b, n, "%#llo", std::numeric_limits<uint64_t>::max()); },
     "01777777777777777777777"},
    {"llo max width", [](char* b, size_t n) { return boot_snprintf(b, n, "%25llo", 1ull << 63); },
     "   1000000000000000000000"},
    {"p", [](char* b, size_t n) { return boot_snprintf(b, n, "%p", reinterpret_cast<void*>(0x1234)); },
     "0000000000001234"},
    {"p special", [](char* b, size_t n) { return boot_snprintf(b, n, "%#p", reinterpret_cast<void*>(0xab)); },
     "0x00000000000000ab"},
    {"s", [](char* b, size_t n) { return boot_snprintf(b, n, "<%s>", "text"); }, "<text>"},
    {"s width", [](char* b, size_t n) { return boot_snprintf(b, n, "<%6s|%-6s>", "ab", "cd"); }, "<    ab|cd    >"},
    {"s precision", [](char* b, size_t n) { return boot_snprintf(b, n, "<%.3s>", "abcdef"); }, "<abc>"},
    {"s zero flag pads with spaces", [](char* b, size_t n) { return boot_snprintf(b, n, "%05s", "ab"); }, "   ab"},
    {"s null", [](char* b, size_t n) { return boot_snprintf(b, n, "<%s>", static_cast<const char*>(nullptr)); },
     "<(null)>"},
    {"s null precision 3",
     [](char* b, size_t n) { return boot_snprintf(b, n, "<%.3s>", static_cast<const char*>(nullptr)); }, "<>"},
    {"s null precision 6",
     [](char* b, size_t n) { return boot_snprintf(b, n, "<%.6s>", static_cast<const char*>(nullptr)); }, "<(null)>"},
    {"c", [](char* b, size_t n) { return boot_snprintf(b, n, "%c%3c%-2c|", 'a', 'b', 'c'); }, "a  bc |"},
    {"ls e-acute", [](char* b, size_t n) { return boot_snprintf(b, n, "%ls", E_ACUTE.c_str()); }, "\xc3\xa9", true},
    {"ls lone high surrogate", [](char* b, size_t n) { return boot_snprintf(b, n, "%ls", LONE_HIGH); }, "\xef\xbf\xbdx",
     true},
    {"ls pair", [](char* b, size_t n) { return boot_snprintf(b, n, "%ls", PAIR); }, "\xf0\x9f\x98\x80", true},
    {"ls mixed", [](char* b, size_t n) { return boot_snprintf(b, n, "%ls", MIXED); },
     "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"
     "b",
     true},
    {"ls precision stops before a character that would not fit",
     [](char* b, size_t n) { return boot_snprintf(b, n, "%.9ls|", MIXED); }, "a\xc3\xa9\xe2\x82\xac|", true},
    {"ls precision in bytes", [](char* b, size_t n) { return boot_snprintf(b, n, "%.*ls", 10, MIXED); },
     "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
    {"ls width", [](char* b, size_t n) { return boot_snprintf(b, n, "%4ls|", E_ACUTE.c_str()); }, "  \xc3\xa9|", true},
    {"lc", [](char* b, size_t n) { return boot_snprintf(b, n, "%lc%lc", 0x20ac, 'z'); }, "\xe2\x82\xacz", true},
    {"z ends the output", [](char* b, size_t n) { return boot_snprintf(b, n, "a%zub", size_t{1}); }, "a"},
    {"unknown letter ends the output", [](char* b, size_t n) { return boot_snprintf(b, n, "x%5qy%d", 1); }, "x"},
    {"lone percent at the end", [](char* b, size_t n) { return boot_snprintf(b, n, "ab%"); }, "ab"},
};

// Every buffer size from 0 to one past the whole output: the result is always the whole length,
// the text is a prefix of the whole output ending in a NUL, and nothing past size is written.
TEST(kernel_format, formats_every_case_into_every_buffer_size) {
  // The extra bytes also give the size 0 round real storage, so a stray write there is seen
  // instead of landing outside the vector.
  constexpr size_t GUARD = 16;
  for (const auto& c : FORMAT_CASES) {
    SCOPED_TRACE(c.name);
    // The last size is the first that holds the whole text and its NUL. For hello, size 5 keeps
    // hell and size 6 keeps everything.
    for (size_t size = 0; size <= c.want.size() + 1; size++) {
      SCOPED_TRACE(size);
      std::vector<char> buffer(size + GUARD, '\x5a');
      uint32_t n = c.call(buffer.data(), size);
      EXPECT_EQ(n, c.want.size());
      for (size_t i = size; i < buffer.size(); i++)
        ASSERT_EQ(buffer[i], '\x5a') << "written past the buffer at " << i;
      // With size 0 not even a NUL may be written, and size - 1 below would wrap round to the
      // largest size_t.
      if (size == 0)
        continue;
      size_t kept = std::min(c.want.size(), size - 1);
      // Must hold before the buffer is read as a C string, or the read could run on into the guard
      // bytes. It holds for multi-byte text that stops early too: the terminator position at the
      // end of the buffer is still zero.
      ASSERT_EQ(buffer[kept], 0);
      std::string text(buffer.data());
      // Only an upper bound here; the exact stopping point for a multi-byte sequence is checked in
      // the next test.
      if (c.multi_byte)
        EXPECT_LE(text.size(), kept);
      else
        EXPECT_EQ(text.size(), kept);
      EXPECT_EQ(text, c.want.substr(0, text.size()));
    }
  }
}

TEST(kernel_format, a_multi_byte_sequence_that_does_not_fit_is_left_out_whole) {
  char buffer[5];
  // Filled with a non-zero byte so that the NUL after the text has to come from the call.
  std::memset(buffer, 'q', sizeof(buffer));
  // Four bytes are free before the NUL, two go to ab and the pair needs four, so none of it is
  // written. The result still counts it: 2 + 4 = 6.
  EXPECT_EQ(boot_snprintf(buffer, sizeof(buffer), "ab%ls", PAIR), 6u);
  EXPECT_STREQ(buffer, "ab");
  // One byte, two bytes and the NUL fill size 4 exactly. With size 3 below, only the first half of
  // the e-acute would fit, so the text ends after a.
  EXPECT_EQ(boot_snprintf(buffer, 4, "a%ls", E_ACUTE.c_str()), 3u);
  EXPECT_STREQ(buffer, "a\xc3\xa9");
  EXPECT_EQ(boot_snprintf(buffer, 3, "a%ls", E_ACUTE.c_str()), 3u);
  EXPECT_STREQ(buffer, "a");
}

class kernel_halt_format : public kernel_test {};

TEST_F(kernel_halt_format, formatted_halt_drops_one_final_line_break) {
  use_mirrored_serial();
  // The pattern is anchored at both ends, so it fixes the number of line breaks. A newline that
  // was not dropped would show as a third \r\n before the halt line.
  EXPECT_EXIT(halt_with_formatted_message("TDX: Failed to accept memory\n"), testing::ExitedWithCode(SIM_HALT_EXIT),
              "^\r\n\r\nTDX: Failed to accept memory\r\n\r\n -- System halted$");
}

TEST_F(kernel_halt_format, a_formatted_halt_longer_than_its_buffer_is_cut_not_overrun) {
  use_mirrored_serial();
  std::string long_text(2000, 'y');
  // The newline sits at index 1999, far beyond the cut after 1023 characters, so the output ends
  // in y and there is no final line break to drop.
  long_text.back() = '\n';
  EXPECT_EXIT(halt_with_formatted_message("%s", long_text.c_str()), testing::ExitedWithCode(SIM_HALT_EXIT),
              "^\r\n\r\n" + std::string(1023, 'y') + "\r\n\r\n -- System halted$");
}

}  // namespace
