/*
 * Tabulates which argument types a printf-style format string accepts. Each row hands the types to
 * format_fits_arguments as template parameters and the text as a plain argument, so the verdict is
 * fixed while the table is built and the loop compares it with the wanted one. The second test
 * goes through format_for, the type that carries a checked text, and confirms that the text comes
 * out unchanged.
 */
#include "src/boot/format-check.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/efi/status.h"

namespace {

// The check runs when a call is compiled; these are the same answers, taken at run time so a
// table can show each one.
struct fit_case {
  const char* name;
  bool fits;
  bool want;
};

TEST(format_check, conversions_meet_arguments_of_their_kind) {
  // The length modifier has to match the width in both directions: %u refuses a 64-bit value and
  // %lu a 32-bit one. A star takes an int of its own, so "%*.*s" needs int, int and then the text.
  const fit_case cases[] = {
      {"plain text", format_fits_arguments<>("no conversion"), true},
      {"int", format_fits_arguments<int>("%d"), true},
      {"u32 as %x", format_fits_arguments<uint32_t>("%08x"), true},
      {"char as %c", format_fits_arguments<char>("%c"), true},
      {"size_t as %zu", format_fits_arguments<size_t>("%zu"), true},
      {"u64 as %llu", format_fits_arguments<uint64_t>("%llu"), true},
      {"status as %lx", format_fits_arguments<efi_status>("%lx"), true},
      {"8-bit text", format_fits_arguments<const char*>("%s"), true},
      {"UTF-16 text", format_fits_arguments<const char16_t*>("%ls"), true},
      {"pointer", format_fits_arguments<void*>("%p"), true},
      {"star width and precision", format_fits_arguments<int, int, const char*>("%*.*s"), true},
      {"%m and %% take nothing", format_fits_arguments<>("100%%: %m"), true},
      {"u64 as %u", format_fits_arguments<uint64_t>("%u"), false},
      {"u32 as %lu", format_fits_arguments<uint32_t>("%lu"), false},
      {"UTF-16 text as %s", format_fits_arguments<const char16_t*>("%s"), false},
      {"8-bit text as %ls", format_fits_arguments<const char*>("%ls"), false},
      {"integer as %s", format_fits_arguments<int>("%s"), false},
      {"pointer as %d", format_fits_arguments<void*>("%d"), false},
      {"text as star width", format_fits_arguments<const char*, const char*>("%*s"), false},
      {"double", format_fits_arguments<double>("%d"), false},
      {"argument missing", format_fits_arguments<>("%d"), false},
      {"argument left over", format_fits_arguments<int, int>("%d"), false},
      {"unknown conversion", format_fits_arguments<int>("%q"), false},
      {"format ends inside a conversion", format_fits_arguments<>("abc%"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fits, c.want);
  }
}

// What the log and format functions take: a fitting call builds, and the text passes through.
TEST(format_check, checked_format_keeps_the_text) {
  // constexpr puts the check into compilation, so a text that did not fit these two types would
  // stop the build here.
  constexpr format_for<int, const char16_t*> f{"%d %ls"};
  EXPECT_STREQ(f.text, "%d %ls");
  // The refusal is asked of the predicate, because a format_for with a wrong type could not be
  // compiled into a test.
  static_assert(!format_fits_arguments<int>("%s"), "a wrong argument must not fit");
}

}  // namespace
