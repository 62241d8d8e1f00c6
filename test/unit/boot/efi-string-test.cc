#include "src/boot/efi-string.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#include "src/boot/util.h"
#include "test/unit/boot/test-env.h"

namespace {

class efi_string : public stub_test {};

// Takes ownership of a stub string and returns its contents.
std::u16string take(char16_t* s) {
  std::u16string out = s ? std::u16string(s) : u"<null>";
  xfree(s);
  return out;
}

// Formats with the given status for "%m".
char16_t* format_status(const char* format, efi_status status, ...) {
  va_list args;
  va_start(args, status);
  char16_t* result = printf_internal(status, format, args, /*allocate=*/true);
  va_end(args);
  return result;
}

// The formatter itself, past the compile-time check: these cases include formats it refuses.
template <typename... A>
std::u16string fmt(const char* format, A... args) {
  return take(format_alloc_unchecked(format, args...));
}

struct format_case {
  const char* name;
  std::function<std::u16string()> run;
  std::u16string want;
};

TEST_F(efi_string, formats) {
  const format_case cases[] = {
      {"plain text", [] { return fmt("hello"); }, u"hello"},
      {"string width", [] { return fmt("%5s", "ab"); }, u"   ab"},
      {"string left", [] { return fmt("%-5s|", "ab"); }, u"ab   |"},
      {"string precision", [] { return fmt("%.2s", "abcdef"); }, u"ab"},
      {"string star precision", [] { return fmt("%.*s", 3, "abcdef"); }, u"abc"},
      {"negative star precision ignored", [] { return fmt("%.*s", -1, "abc"); }, u"abc"},
      {"negative star width aligns left", [] { return fmt("%*s|", -4, "ab"); }, u"ab  |"},
      {"null string", [] { return fmt("%s", static_cast<const char*>(nullptr)); }, u"(null)"},
      {"null wide string", [] { return fmt("%ls", static_cast<const char16_t*>(nullptr)); }, u"(null)"},
      {"wide string", [] { return fmt("%ls!", u"\u00e9t\u00e9"); }, u"\u00e9t\u00e9!"},
      {"zero pad negative", [] { return fmt("%05d", -42); }, u"-0042"},
      {"zeros win over left alignment", [] { return fmt("%-05d|", 42); }, u"00042|"},
      {"width and precision", [] { return fmt("%5.3d", 7); }, u"  007"},
      {"precision 0 of 0", [] { return fmt("[%.0d]", 0); }, u"[]"},
      {"precision 0 of 0 with width", [] { return fmt("[%5.0d]", 0); }, u"[]"},
      {"zero", [] { return fmt("%d", 0); }, u"0"},
      {"int min", [] { return fmt("%i", INT_MIN); }, u"-2147483648"},
      {"int64 min", [] { return fmt("%li", INT64_MIN); }, u"-9223372036854775808"},
      {"plus sign", [] { return fmt("%+d", 5); }, u"+5"},
      {"space sign", [] { return fmt("% d", 5); }, u" 5"},
      {"hex zero pad", [] { return fmt("%04x", 255); }, u"00ff"},
      {"upper hex", [] { return fmt("%02X", 10); }, u"0A"},
      {"hex eight", [] { return fmt("%08x", 1); }, u"00000001"},
      {"alternate hex", [] { return fmt("%#x", 0xbeef); }, u"0xbeef"},
      {"alternate upper hex", [] { return fmt("%#X", 0xbeef); }, u"0XBEEF"},
      {"pointer", [] { return fmt("%p", reinterpret_cast<void*>(0x1234abcd)); }, u"0x1234abcd"},
      {"null pointer", [] { return fmt("%p", static_cast<void*>(nullptr)); }, u"(null)"},
      {"unsigned of -1", [] { return fmt("%u", -1); }, u"4294967295"},
      {"lu all ones", [] { return fmt("%lu", UINT64_MAX); }, u"18446744073709551615"},
      {"llu all ones", [] { return fmt("%llu", UINT64_MAX); }, u"18446744073709551615"},
      {"zu", [] { return fmt("%zu", size_t{1} << 40); }, u"1099511627776"},
      {"hh is read as int", [] { return fmt("%hhu", 300); }, u"300"},
      {"int is 32 bits wide", [] { return fmt("%x", 0xffffffffu); }, u"ffffffff"},
      {"status success", [] { return take(format_status("%m", EFI_SUCCESS)); }, u"Success"},
      {"status not found", [] { return take(format_status("%m", EFI_NOT_FOUND)); }, u"Not found"},
      {"status http error", [] { return take(format_status("%m", EFI_HTTP_ERROR)); }, u"HTTP error"},
      {"status warning without text", [] { return take(format_status("%m", 8)); }, u"0x8"},
      {"status error without text", [] { return take(format_status("%m", EFI_ERROR_BIT | 36)); },
       u"0x8000000000000024"},
      {"status width", [] { return take(format_status("[%12m]", EFI_UNSUPPORTED)); }, u"[ Unsupported]"},
      {"format_alloc prints success", [] { return fmt("%m"); }, u"Success"},
      {"char", [] { return fmt("%c", 0x263a); }, u"\u263a"},
      {"char width", [] { return fmt("%3c", 'x'); }, u"  x"},
      {"percent", [] { return fmt("100%%"); }, u"100%"},
      {"line feed becomes CR LF", [] { return fmt("a\nb"); }, u"a\r\nb"},
      {"line feed in argument is kept", [] { return fmt("%s", "a\nb"); }, u"a\nb"},
      {"precision after dot zero", [] { return fmt("%.03d", 5); }, u"005"},
      {"dot alone leaves precision unset", [] { return fmt("%.d", 0); }, u"0"},
      {"high byte widened", [] { return fmt("%s", "\xe9"); }, u"\u00e9"},
      {"guid shape", [] { return fmt("%08X-%04X-%02X%02X", 0x5568e427u, 0x68fcu, 0xac, 0x74); }, u"5568E427-68FC-AC74"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }
}

TEST_F(efi_string, short_output_stays_on_stack_long_output_moves_to_heap) {
  std::string s127(127, 'x');
  std::string s128(128, 'y');

  size_t before = memory.pool_allocations;
  char16_t* a = format_alloc("%s", s127.c_str());
  // One allocation: the exact-size copy of the stack buffer.
  EXPECT_EQ(memory.pool_allocations - before, 1u);
  EXPECT_EQ(memory.pool.at(a), 128 * sizeof(char16_t));
  EXPECT_EQ(strlen16(a), 127u);
  xfree(a);

  before = memory.pool_allocations;
  char16_t* b = format_alloc("%s", s128.c_str());
  // The heap buffer itself is the result, with room to spare.
  EXPECT_EQ(memory.pool_allocations - before, 1u);
  EXPECT_GE(memory.pool.at(b), 129 * sizeof(char16_t));
  EXPECT_EQ(strlen16(b), 128u);
  xfree(b);
}

TEST_F(efi_string, long_output_grows_geometrically) {
  std::string big(10000, 'z');
  size_t before = memory.pool_allocations;
  std::u16string out = fmt("%s%s%s", big.c_str(), big.c_str(), big.c_str());
  EXPECT_EQ(out.size(), 30000u);
  EXPECT_LE(memory.pool_allocations - before, 4u);
}

TEST_F(efi_string, bad_formats_are_assertions) {
  const char* formats[] = {"%q", "abc%", "%2147483648d", "%.99999999999s"};
  for (const char* f : formats) {
    SCOPED_TRACE(f);
    EXPECT_EXIT(take(format_alloc_unchecked(f, 1)), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
                "Assertion 'Code should not be reached' failed");
  }
  EXPECT_EXIT(take(format_alloc_unchecked(nullptr)), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'format' failed");
}

struct utf8_case {
  const char* name;
  std::string bytes;
  size_t n;
  std::u16string want;
};

TEST_F(efi_string, utf8_to_utf16) {
  const utf8_case cases[] = {
      {"ascii and two-byte", "\x41\xc3\xa9", SIZE_MAX, u"A\u00e9"},
      {"three-byte", "\xe2\x82\xac", SIZE_MAX, u"\u20ac"},
      {"above U+FFFF dropped", "a\xf0\x9f\x98\x80z", SIZE_MAX, u"az"},
      {"bad continuation drops the whole run", "\xe2\x41\x42z", SIZE_MAX, u"z"},
      {"truncated lead at the end", "ab\xc3", SIZE_MAX, u"ab"},
      {"overlong NUL ends early", std::string("a\xc0\x80z", 4), SIZE_MAX, u"a"},
      {"surrogate dropped", "\xed\xa0\x80x", SIZE_MAX, u"x"},
      {"stray continuation and ff skipped",
       "\x80\xff"
       "ok",
       SIZE_MAX, u"ok"},
      {"bounded by n", "abcdef", 3, u"abc"},
      {"n cuts a sequence", "a\xc3\xa9", 2, u"a"},
      {"NUL inside a sequence ends the text", std::string("a\xe2\x82\0\x41\x42", 6), 6, u"a"},
      {"empty with n 0", "", 0, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(take(xstrn8_to_16(c.bytes.data(), c.n)), c.want);
  }
  EXPECT_EQ(take(xstrn8_to_16(nullptr, 0)), u"");
  EXPECT_EXIT(xstrn8_to_16(nullptr, 1), ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'str8 \\|\\| n == 0'");
}

TEST_F(efi_string, up_to_nul_mode_sizes_from_the_text) {
  size_t before = memory.pool_allocations;
  char16_t* s = xstrn8_to_16("abc", SIZE_MAX);
  EXPECT_EQ(memory.pool_allocations - before, 1u);
  EXPECT_EQ(memory.pool.at(s), 4 * sizeof(char16_t));
  xfree(s);
}

TEST_F(efi_string, comparisons) {
  EXPECT_EQ(compare_str16(nullptr, u"a"), -1);
  EXPECT_EQ(compare_str16(u"a", nullptr), 1);
  EXPECT_EQ(compare_str16(nullptr, nullptr), 0);
  EXPECT_EQ(compare_str16(u"abc", u"abd"), -1);
  EXPECT_EQ(compare_str16(u"\uffff", u"a"), 1);  // units are unsigned
  EXPECT_EQ(compare_str16(u"ab", u"abc"), -1);
  EXPECT_EQ(compare_str16_nocase(u"ABC", u"abc"), 0);
  EXPECT_NE(compare_str16_nocase(u"\u00c4", u"\u00e4"), 0);
  EXPECT_EQ(compare_str8("abc", "abd", SIZE_MAX), -1);
  EXPECT_EQ(compare_str8("abc", "abd", 2), 0);
  EXPECT_EQ(compare_str8("\x80", "a", SIZE_MAX), -1);  // bytes are signed
  EXPECT_EQ(compare_str8("io.x=1", "io.x=", 5), 0);
  EXPECT_EQ(compare_str8("io", "io.x=", 5), -1);  // stops at the short string's NUL
}

TEST_F(efi_string, copies) {
  EXPECT_EQ(take(xcopy_str16_n(u"abcdef", 3)), u"abc");
  EXPECT_EQ(take(xcopy_str16_n(u"ab", SIZE_MAX)), u"ab");
  EXPECT_EQ(xcopy_str16_n(nullptr, 3), nullptr);
  char* c = xcopy_str8_n("hello", 4);
  EXPECT_STREQ(c, "hell");
  xfree(c);
  EXPECT_EQ(take(hex_string_of_bytes("\x01\xab\xff", 3)), u"01abff");
  EXPECT_EQ(take(hex_string_of_bytes(nullptr, 0)), u"");
}

TEST_F(efi_string, key_value_lines) {
  char text[] = "A=1\r\n#x\n  B=\"two\"  \n\nC\nD==3\nE='\nF='x\nG = 2";
  size_t pos = 0;
  char* key = nullptr;
  char* value = nullptr;
  std::vector<std::pair<std::string, std::string>> got;
  while (line_get_key_value(text, &pos, &key, &value))
    got.emplace_back(key, value);
  std::vector<std::pair<std::string, std::string>> want = {{"A", "1"}, {"B", "two"}, {"D", "3"},
                                                           {"E", ""},  {"F", "'x"},  {"G ", " 2"}};
  EXPECT_EQ(got, want);
  EXPECT_EXIT(line_get_key_value(nullptr, &pos, &key, &value), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 's' failed");
}

struct glob_case {
  const char16_t* pattern;
  const char16_t* haystack;
  bool want;
};

TEST_F(efi_string, glob) {
  const glob_case cases[] = {
      {u"console=*", u"console=ttyS0 quiet", true},
      {u"console=*", u"quiet console=ttyS0", false},
      {u"* console=*", u"quiet console=ttyS0", true},
      {u"* console=*", u"console=ttyS0", false},
      {u"[a-c]x", u"bx", true},
      {u"[a-c]x", u"dx", false},
      {u"[]]", u"]", true},
      {u"[-a]", u"-", true},
      {u"[a-]", u"-", true},
      {u"[a-c-e]", u"-", true},  // ranges do not chain
      {u"[a-c-e]", u"d", false},
      {u"[!a]", u"!", true},  // no negation
      {u"[\\]]", u"]", true},
      {u"[abc", u"a", false},  // unterminated set
      {u"\\*", u"*", true},
      {u"\\*", u"x", false},
      {u"a\\", u"a", false},  // trailing backslash
      {u"?", u"", false},
      {u"?b", u"ab", true},
      {u"**a", u"bba", true},
      {u"*", u"", true},
      {u"a*b*c", u"axxbyyc", true},
      {u"a*b*c", u"axxbyyd", false},
      {u"abc", u"ABC", false},
      {u"", u"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf16_to_utf8(c.pattern) + " ~ " + utf16_to_utf8(c.haystack));
    EXPECT_EQ(efi_fnmatch_prefix(c.pattern, c.haystack), c.want);
  }
}

TEST_F(efi_string, cmdline_sanitize_blanks_controls_and_trims) {
  char16_t s[] = u"\ta\n\nb \x7f";
  cmdline_sanitize(s);
  EXPECT_EQ(std::u16string(s), u"a  b");
  char16_t blank[] = u"   ";
  cmdline_sanitize(blank);
  EXPECT_EQ(std::u16string(blank), u"");
}

TEST_F(efi_string, parse_number16) {
  uint64_t v = 0;
  const char16_t* tail = nullptr;
  EXPECT_TRUE(parse_number16(u"42 rest", &v, &tail));
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(std::u16string(tail), u" rest");
  EXPECT_TRUE(parse_number16(u"18446744073709551615", &v, &tail));
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_FALSE(parse_number16(u"18446744073709551616", &v, &tail));
  EXPECT_FALSE(parse_number16(u"99999999999999999999", &v, &tail));
  EXPECT_TRUE(parse_number16(u"x", &v, &tail));
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(*tail, u'x');
}

}  // namespace
