/*
 * Checks the case-blind suffix test on UTF-16 names: where a match points, and what an empty,
 * overlong, foreign or null argument gives.
 */
#include "src/fundamental/string-util.h"

#include "test/unit/boot/test-env.h"

namespace {

class string_util : public stub_test {};

TEST_F(string_util, suffix_test_ignores_ascii_case) {
  const char16_t* name = u"vendor.ADDON.EFI";
  // The match points into the name at the suffix, here just past the 6 letters of "vendor".
  EXPECT_EQ(endswith_no_case_internal(name, u".addon.efi"), name + 6);
  const char16_t* empty_match = endswith_no_case_internal(name, u"");
  ASSERT_NE(empty_match, nullptr);
  EXPECT_EQ(*empty_match, 0);
  EXPECT_EQ(endswith_no_case_internal(u"a.efi", u".addon.efi"), nullptr);
  EXPECT_EQ(endswith_no_case_internal(u"x.raw", u".cred"), nullptr);
  EXPECT_EQ(endswith_no_case_internal(nullptr, u".raw"), nullptr);
  EXPECT_EXIT(endswith_no_case_internal(u"a", nullptr), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'suffix' failed");
}

}  // namespace
