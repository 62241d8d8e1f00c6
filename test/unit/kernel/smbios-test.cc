/*
 * Checks how an SMBIOS record is found by type and how its numbered strings are read, with records
 * built by the fake firmware. The last test hands over cut copies of one record, to show that the
 * length given bounds the search.
 */
#include "kernel/efi/smbios.h"

#include <string>
#include <vector>

#include "test/fake-firmware/smbios.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

class smbios_test : public efi_test {};

TEST_F(smbios_test, finds_the_first_record_of_a_type) {
  // No SMBIOS table is installed yet, so the lookup must cope with its absence.
  EXPECT_EQ(smbios_record_of_type(1), nullptr);
  fake_kernel_smbios smbios{handles};
  smbios.records = {fake_smbios_record(0, {1}, {"bios"}), fake_smbios_record(1, {1, 2}, {"vendor", "product"}),
                    fake_smbios_record(1, {3}, {"second"})};
  const efi_smbios_table_header* found = smbios_record_of_type(1);
  ASSERT_NE(found, nullptr);
  // Two records have type 1; comparing addresses shows that the earlier one is returned.
  EXPECT_EQ(found, reinterpret_cast<const efi_smbios_table_header*>(smbios.records[1].data()));
  EXPECT_EQ(smbios_record_of_type(17), nullptr);
}

TEST_F(smbios_test, strings_by_number) {
  std::vector<uint8_t> r = fake_smbios_record(1, {2, 3}, {"vendor", "product"});
  const auto* header = reinterpret_cast<const efi_smbios_table_header*>(r.data());
  struct case_ {
    uint8_t number;
    const char* want;  // null: no string
  };
  // Number 0 gives the first string, just like 1. Number 3 lands on the NUL that ends the set and
  // gives an empty string, and 4 lies beyond it.
  const case_ cases[] = {{0, "vendor"}, {1, "vendor"}, {2, "product"}, {3, ""}, {4, nullptr}};
  for (const case_& c : cases) {
    SCOPED_TRACE(c.number);
    const char* s = smbios_record_string(header, &c.number);
    if (c.want)
      EXPECT_STREQ(s, c.want);
    else
      EXPECT_EQ(s, nullptr);
  }
}

// Given as bytes, the record is read only inside them: a string set or a formatted area cut
// short names no string.
TEST(smbios_record_string_in, never_reads_past_the_record) {
  const std::vector<uint8_t> whole = fake_smbios_record(1, {2, 3}, {"vendor", "product"});
  const size_t formatted = 6;
  struct cut_case {
    const char* name;
    size_t bytes;
    uint8_t number;
    const char* want;  // null: no string
  };
  // The record is 6 formatted bytes, then 7 for the first string, 8 for the second and a final
  // NUL: 22 in all. Cutting one byte costs only the final NUL, so the second string is still
  // found; cutting two takes its own NUL.
  const cut_case cases[] = {
      {"whole, second string", whole.size(), 2, "product"},
      {"whole, past the set", whole.size(), 3, ""},
      {"without the set's final NUL", whole.size() - 1, 2, "product"},
      {"the wanted string without its NUL", whole.size() - 2, 2, nullptr},
      {"an earlier string without its NUL", formatted + 3, 2, nullptr},
      {"nothing after the formatted area", formatted, 1, nullptr},
      {"a formatted area longer than the bytes", formatted - 1, 1, nullptr},
      {"not even the length byte", 1, 1, nullptr},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact copy, so that a read past it would be seen.
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(c.bytes));
    const char* s = smbios_record_string_in({bytes.data(), bytes.size()}, c.number);
    if (c.want)
      EXPECT_STREQ(s, c.want);
    else
      EXPECT_EQ(s, nullptr);
  }
}

}  // namespace
