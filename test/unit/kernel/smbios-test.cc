#include "kernel/efi/smbios.h"

#include <string>
#include <vector>

#include "test/fake-firmware/smbios.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

// A record: type, formatted-area length, handle 0, extra formatted bytes, then the strings.
std::vector<uint8_t> record(uint8_t type, const std::vector<uint8_t>& formatted,
                            const std::vector<std::string>& strings) {
  std::vector<uint8_t> r{type, static_cast<uint8_t>(4 + formatted.size()), 0, 0};
  r.insert(r.end(), formatted.begin(), formatted.end());
  for (const std::string& s : strings)
    r.insert(r.end(), s.c_str(), s.c_str() + s.size() + 1);
  if (strings.empty())
    r.push_back(0);
  r.push_back(0);
  return r;
}

class smbios_test : public efi_test {};

TEST_F(smbios_test, finds_the_first_record_of_a_type) {
  EXPECT_EQ(smbios_record_of_type(1), nullptr);
  fake_kernel_smbios smbios{handles};
  smbios.records = {record(0, {1}, {"bios"}), record(1, {1, 2}, {"vendor", "product"}), record(1, {3}, {"second"})};
  const efi_smbios_table_header* found = smbios_record_of_type(1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, reinterpret_cast<const efi_smbios_table_header*>(smbios.records[1].data()));
  EXPECT_EQ(smbios_record_of_type(17), nullptr);
}

TEST_F(smbios_test, strings_by_number) {
  std::vector<uint8_t> r = record(1, {2, 3}, {"vendor", "product"});
  const auto* header = reinterpret_cast<const efi_smbios_table_header*>(r.data());
  struct case_ {
    uint8_t number;
    const char* want;  // null: no string
  };
  const case_ cases[] = {{0, "vendor"}, {1, "vendor"}, {2, "product"}, {4, nullptr}};
  for (const case_& c : cases) {
    SCOPED_TRACE(c.number);
    const char* s = smbios_record_string(header, &c.number);
    if (c.want)
      EXPECT_STREQ(s, c.want);
    else
      EXPECT_EQ(s, nullptr);
  }
}

}  // namespace
