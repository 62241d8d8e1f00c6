/*
 * Checks how query_secure_boot turns the SecureBoot, SetupMode and MokSBStateRT variables into one
 * answer, and what it logs. One test runs a table of cases, each with its own fake variable store;
 * the other changes a variable between two queries. The answer is kept in
 * efi_state.secure_boot_answer, so the table test has to reset it before each query.
 */
#include "kernel/efi/secure-boot.h"

#include <optional>
#include <string>
#include <vector>

#include "kernel/efi/efi-globals.h"
#include "platform/efi/runtime-services.h"
#include "platform/efi/shim.h"
#include "test/fake-firmware/variables.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t STORED = VOLATILE | EFI_VARIABLE_NON_VOLATILE;

struct byte_variable {
  std::vector<uint8_t> value;  // empty: absent
  uint32_t attributes = STORED;
  efi_status forced = EFI_SUCCESS;  // what GetVariable answers instead, when set
};

struct secure_boot_case {
  const char* name;
  byte_variable secure_boot;
  byte_variable setup_mode;
  byte_variable shim_state;
  uint8_t want;
  const char* message;  // the whole log
};

const char* const ENABLED_MESSAGE = "EFI stub: UEFI Secure Boot is enabled.\r\n";

// Read failures are not treated alike: an unreadable SecureBoot leaves the state undetermined,
// while an unreadable SetupMode still lets it count as enabled. The shim byte 1 disables only
// while its variable is volatile; with the non-volatile attribute the same byte is ignored.
std::vector<secure_boot_case> secure_boot_cases() {
  return {
      {"no SecureBoot variable", {}, {}, {}, SECURE_BOOT_DISABLED, ""},
      {"SecureBoot unreadable",
       {{1}, STORED, EFI_DEVICE_ERROR},
       {},
       {},
       SECURE_BOOT_UNDETERMINED,
       "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
      {"SecureBoot longer than a byte",
       {{1, 0}},
       {{0}},
       {},
       SECURE_BOOT_UNDETERMINED,
       "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
      {"SecureBoot 0", {{0}}, {{0}}, {}, SECURE_BOOT_DISABLED, ""},
      {"setup mode", {{1}}, {{1}}, {}, SECURE_BOOT_DISABLED, ""},
      {"enforced", {{1}}, {{0}}, {}, SECURE_BOOT_ENABLED, ENABLED_MESSAGE},
      {"SetupMode unreadable counts as 0",
       {{1}},
       {{1}, STORED, EFI_DEVICE_ERROR},
       {},
       SECURE_BOOT_ENABLED,
       ENABLED_MESSAGE},
      {"shim validation off", {{1}}, {{0}}, {{1}, VOLATILE}, SECURE_BOOT_DISABLED, ""},
      {"shim state stored, not trusted", {{1}}, {{0}}, {{1}, STORED}, SECURE_BOOT_ENABLED, ENABLED_MESSAGE},
      {"shim validation on", {{1}}, {{0}}, {{0}, VOLATILE}, SECURE_BOOT_ENABLED, ENABLED_MESSAGE},
  };
}

class secure_boot_test : public efi_test {
 protected:
  // An empty value stores nothing, so the variable is absent. A forced status is injected by name
  // and can accompany a stored value.
  void put(fake_variables* store, const std::u16string& name, const efi_guid& vendor, const byte_variable& v) {
    if (!v.value.empty())
      store->put(vendor, name, v.value, v.attributes);
    if (v.forced != EFI_SUCCESS)
      store->fail_get[name] = v.forced;
  }
};

TEST_F(secure_boot_test, decides_from_the_variables) {
  for (const secure_boot_case& c : secure_boot_cases()) {
    SCOPED_TRACE(c.name);
    fake_variables variables{firmware};
    put(&variables, u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot);
    put(&variables, u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode);
    put(&variables, u"MokSBStateRT", SHIM_VENDOR_GUID, c.shim_state);
    // Without this reset the first case's answer would come back for the later ones.
    efi_state.secure_boot_answer = SECURE_BOOT_UNSET;
    efi_state.stub_log_threshold = STUB_LOG_THRESHOLD_DEBUG;  // the enabled state is an info message
    console.outputs.clear();
    EXPECT_EQ(query_secure_boot(), c.want);
    EXPECT_EQ(log(), c.message);
  }
}

TEST_F(secure_boot_test, the_first_answer_is_kept) {
  efi_state.stub_log_threshold = STUB_LOG_THRESHOLD_DEBUG;
  fake_variables variables{firmware};
  variables.put(EFI_GLOBAL_VARIABLE, u"SecureBoot", {1}, STORED);
  variables.put(EFI_GLOBAL_VARIABLE, u"SetupMode", {0}, STORED);
  EXPECT_EQ(query_secure_boot(), SECURE_BOOT_ENABLED);
  // SecureBoot now holds 0, but the second query must still answer enabled, and the message must
  // appear once for both calls.
  variables.put(EFI_GLOBAL_VARIABLE, u"SecureBoot", {0}, STORED);
  EXPECT_EQ(query_secure_boot(), SECURE_BOOT_ENABLED);
  EXPECT_EQ(log(), ENABLED_MESSAGE);
}

}  // namespace
