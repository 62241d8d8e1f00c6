/*
 * Checks the boot code's own memory, string, number-parsing and character-class routines by
 * comparing their results with the host C library or with values worked out by hand. The
 * table-driven tests name the failing row through SCOPED_TRACE and keep going, since EXPECT checks
 * do not stop a test. For the parsers the returned value and the place where reading stopped are
 * both checked, because callers continue from that place. Only the memcpy test also looks at
 * serial output.
 */
#include "kernel/decompressor/string-lib.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "test/unit/kernel/kernel-test-env.h"

namespace {

class string_lib : public kernel_test {};

constexpr uint64_t ALL_ONES = std::numeric_limits<uint64_t>::max();

// Bytes count up from 1, so in the buffers used here, at most 64 long, no two are equal and a
// misplaced byte shows.
std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{1});
  return v;
}

TEST_F(string_lib, memmove_shifts_overlapping_bytes_either_way) {
  struct move_case {
    const char* name;
    size_t dest, src, n;
  };
  const move_case cases[] = {
      {"dest = src + 1, n = 8", 1, 0, 8}, {"dest above, long", 3, 0, 37}, {"dest below, long", 0, 5, 29},
      {"unaligned, disjoint", 41, 3, 19}, {"same place", 4, 4, 16},       {"nothing", 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 64 bytes hold the furthest case, which ends at 41 + 19 = 60. Comparing whole buffers also
    // catches a write outside the moved range.
    std::vector<uint8_t> got = iota_bytes(64);
    std::vector<uint8_t> want = got;
    std::memmove(want.data() + c.dest, want.data() + c.src, c.n);
    EXPECT_EQ(boot_memmove(got.data() + c.dest, got.data() + c.src, c.n), got.data() + c.dest);
    EXPECT_EQ(got, want);
  }
}

TEST_F(string_lib, memcpy_warns_only_when_dest_overlaps_above_and_still_copies) {
  use_serial();
  std::vector<uint8_t> got = iota_bytes(32);
  std::vector<uint8_t> want = got;
  // Source 0..19 and destination 2..21 share 18 bytes. A plain ascending copy would overwrite
  // bytes 2 and 3 before reading them and repeat the first two throughout.
  std::memmove(want.data() + 2, want.data(), 20);
  boot_memcpy(got.data() + 2, got.data(), 20);
  EXPECT_EQ(got, want);
  EXPECT_EQ(serial_text(), "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n");

  // Drops what the first copy recorded, so the empty text expected below speaks of the second copy
  // alone. Both buffers carry on from their shifted state.
  cpu.writes.clear();
  std::memmove(want.data(), want.data() + 2, 20);
  boot_memcpy(got.data(), got.data() + 2, 20);
  EXPECT_EQ(got, want);
  EXPECT_EQ(serial_text(), "");
}

TEST_F(string_lib, memset_and_mem_differs) {
  uint8_t buf[11];
  EXPECT_EQ(boot_memset(buf, 0x1a5, sizeof(buf)), buf);  // only the low byte is stored
  for (uint8_t b : buf)
    EXPECT_EQ(b, 0xa5);
  EXPECT_EQ(mem_differs("abc", "abd", 3), 1);
  EXPECT_EQ(mem_differs("abc", "abd", 2), 0);
  EXPECT_EQ(mem_differs("x", "y", 0), 0);
  // The result is a plain 0 or 1, not a signed difference: 0xff against 0x01 gives 1, not 254.
  EXPECT_EQ(mem_differs("\xff", "\x01", 1), 1);
}

TEST_F(string_lib, string_comparisons_use_unsigned_bytes) {
  EXPECT_EQ(boot_strcmp("abc", "abc"), 0);
  EXPECT_EQ(boot_strcmp("abc", "abd"), 'c' - 'd');
  // With signed chars this would be -1 - 1 = -2, so the expected 254 pins the unsigned reading.
  EXPECT_EQ(boot_strcmp("\xff", "\x01"), 0xff - 0x01);
  EXPECT_EQ(boot_strcmp("ab", "abc"), -'c');
  EXPECT_EQ(boot_strncmp("abcx", "abcy", 3), 0);
  EXPECT_EQ(boot_strncmp("abcx", "abcy", 4), -1);
  // Unlike boot_strcmp, which returns the byte difference, this one returns only the sign: 1 here,
  // not 254.
  EXPECT_EQ(boot_strncmp("\xff", "\x01", 1), 1);
  EXPECT_EQ(boot_strncmp("ab\0x", "ab\0y", 4), 0);  // stops after a common NUL
  EXPECT_EQ(boot_strncmp("a", "b", 0), 0);
}

TEST_F(string_lib, lengths_and_searches) {
  EXPECT_EQ(boot_strlen(""), 0u);
  EXPECT_EQ(boot_strlen("hello"), 5u);
  EXPECT_EQ(boot_strnlen("hello", 3), 3u);
  EXPECT_EQ(boot_strnlen("hello", 9), 5u);

  const char* hay = "one two twofold";
  EXPECT_EQ(boot_strstr(hay, ""), hay);
  EXPECT_EQ(boot_strstr(hay, "two"), hay + 4);
  // The search first meets "two " at offset 4, fails on the fourth character and must go on to
  // offset 8.
  EXPECT_EQ(boot_strstr(hay, "twof"), hay + 8);
  // The text ends after "fold", so the match has to fail on the terminating NUL instead of reading
  // past it.
  EXPECT_EQ(boot_strstr(hay, "fold!"), nullptr);
  EXPECT_EQ(boot_strstr("", "a"), nullptr);

  EXPECT_EQ(boot_strchr(hay, 't'), hay + 4);
  // The terminating NUL counts as part of the string, so looking for 0 gives its position, 15.
  EXPECT_EQ(boot_strchr(hay, 0), hay + 15);
  EXPECT_EQ(boot_strchr(hay, 'z'), nullptr);
}

TEST_F(string_lib, parse_unsigned_detects_the_base_and_reports_the_end) {
  struct parse_case {
    const char* text;
    unsigned base;
    uint64_t value;
    size_t consumed;
  };
  // Base 0 means detection from the prefix. In "019" the leading 0 selects base 8, so reading
  // stops at the 9 with value 1 and two characters consumed.
  const parse_case cases[] = {
      {"123abc", 10, 123, 3},
      {"0x1F,", 0, 0x1f, 4},
      {"0X1f", 0, 0x1f, 4},
      {"017", 0, 017, 3},
      {"0xg", 0, 0, 1},  // not hex: a leading 0, read in base 8, stops after it
      {"019", 0, 01, 2},
      {"99", 0, 99, 2},
      {"0x1f", 16, 0x1f, 4},
      {"0xg", 16, 0, 2},  // base 16 skips the prefix whatever follows
      {"fF", 16, 0xff, 2},
      {"777", 8, 0777, 3},
      {"1012", 2, 5, 3},
      {"", 10, 0, 0},
      {"18446744073709551616", 10, 0, 20},  // wraps silently
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
    EXPECT_EQ(parse_unsigned(c.text, nullptr, c.base), c.value);
  }
  const char* end = nullptr;
  EXPECT_EQ(parse_signed("-42x", &end, 10), -42);
  EXPECT_EQ(*end, 'x');
  EXPECT_EQ(parse_signed("0x10", &end, 0), 16);
}

TEST_F(string_lib, parse_unsigned_strict_accepts_only_a_whole_number) {
  struct strict_case {
    const char* text;
    unsigned base;
    int result;
    uint64_t value;
  };
  // One leading plus and one final newline are tolerated, nothing more. Malformed text gives -22,
  // while a well-formed number of 2^64 or above gives -34.
  const strict_case cases[] = {
      {"123\n", 10, 0, 123},
      {"+123", 0, 0, 123},
      {"0x10", 0, 0, 16},
      {"010", 0, 0, 8},
      {"0", 0, 0, 0},
      {"18446744073709551615", 10, 0, ALL_ONES},
      {"123 ", 10, -22, 0},
      {"12a", 10, -22, 0},
      {"123\n\n", 10, -22, 0},
      {"", 10, -22, 0},
      {"+", 10, -22, 0},
      {"++1", 10, -22, 0},
      {"18446744073709551616", 10, -34, 0},
      {"0x10000000000000000", 0, -34, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A marker no case parses to, which shows that a failed call leaves the output untouched.
    uint64_t value = 0xdead;
    EXPECT_EQ(parse_unsigned_strict(c.text, c.base, &value), c.result);
    EXPECT_EQ(value, c.result == 0 ? c.value : 0xdead);
  }
}

TEST_F(string_lib, parse_size_scales_by_suffix_and_saturates) {
  struct size_case {
    const char* text;
    uint64_t value;
    size_t consumed;
  };
  // Each suffix step multiplies by 1024, so "2G" is 2 << 30. 15 << 60 still fits in 64 bits, but
  // 16 << 60 is 2^64 and saturates. An unknown suffix is left unread, and a suffix without digits
  // consumes nothing.
  const size_case cases[] = {
      {"2G", uint64_t{1} << 31, 2},
      {"4k", 4096, 2},
      {"3M@", 3 << 20, 2},
      {"1t", uint64_t{1} << 40, 2},
      {"1P", uint64_t{1} << 50, 2},
      {"15E", uint64_t{15} << 60, 3},
      {"16E", ALL_ONES, 3},
      {"0x10K", 0x4000, 5},
      {"10x", 10, 2},
      {"K", 0, 0},
      {"12", 12, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = nullptr;
    EXPECT_EQ(parse_size(c.text, &end), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
  }
}

TEST_F(string_lib, char_class_table_matches_the_c_locale_and_latin_1) {
  for (int c = 0; c < 128; c++) {
    SCOPED_TRACE(c);
    uint8_t k = char_class_table[static_cast<size_t>(c)];
    EXPECT_EQ((k & CHAR_CLASS_UPPER) != 0, std::isupper(c) != 0);
    EXPECT_EQ((k & CHAR_CLASS_LOWER) != 0, std::islower(c) != 0);
    EXPECT_EQ((k & CHAR_CLASS_DIGIT) != 0, std::isdigit(c) != 0);
    EXPECT_EQ((k & CHAR_CLASS_CONTROL) != 0, std::iscntrl(c) != 0);
    EXPECT_EQ((k & CHAR_CLASS_PUNCT) != 0, std::ispunct(c) != 0);
    EXPECT_EQ((k & CHAR_CLASS_SPACE) != 0, std::isspace(c) != 0);
    // Only a-f and A-F carry this bit; digits are told by their own bit, so a hex test needs both.
    EXPECT_EQ((k & CHAR_CLASS_HEX_LETTER) != 0, std::isxdigit(c) && !std::isdigit(c));
    EXPECT_EQ((k & CHAR_CLASS_HARD_SPACE) != 0, c == ' ');
  }
  for (size_t c = 0x80; c < 0xa0; c++)
    EXPECT_EQ(char_class_table[c], 0) << c;
  EXPECT_EQ(char_class_table[0xa0], CHAR_CLASS_SPACE | CHAR_CLASS_HARD_SPACE);
  EXPECT_EQ(char_class_table[0xbf], CHAR_CLASS_PUNCT);
  EXPECT_EQ(char_class_table[0xc0], CHAR_CLASS_UPPER);
  // 0xd7 and 0xf7 are the multiplication and division signs, which sit inside the Latin-1 letter
  // ranges and must not be classed as letters.
  EXPECT_EQ(char_class_table[0xd7], CHAR_CLASS_PUNCT);
  EXPECT_EQ(char_class_table[0xde], CHAR_CLASS_UPPER);
  EXPECT_EQ(char_class_table[0xdf], CHAR_CLASS_LOWER);
  EXPECT_EQ(char_class_table[0xf7], CHAR_CLASS_PUNCT);
  EXPECT_EQ(char_class_table[0xff], CHAR_CLASS_LOWER);
}

}  // namespace
