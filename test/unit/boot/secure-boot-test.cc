#include "src/boot/secure-boot.h"

#include "platform/efi/runtime-services.h"
#include "src/boot/efi-efivars.h"
#include "test/fake-firmware/variables.h"
#include "test/unit/boot/test-env.h"

namespace {

constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class secure_boot : public stub_test {
 protected:
  fake_variables vars;
  secure_boot() { vars.install(fw); }
};

TEST_F(secure_boot, state_comes_from_the_first_byte_of_the_variable) {
  struct secure_boot_case {
    const char* name;
    const efi_guid* vendor;  // null: no "SecureBoot" at all
    std::vector<uint8_t> value;
    efi_status read_failure;
    bool expect;
  };
  const secure_boot_case cases[] = {
      {"enabled", &EFI_GLOBAL_VARIABLE, {1}, EFI_SUCCESS, true},
      {"any non-zero first byte", &EFI_GLOBAL_VARIABLE, {2, 0}, EFI_SUCCESS, true},
      {"disabled", &EFI_GLOBAL_VARIABLE, {0}, EFI_SUCCESS, false},
      {"only a later byte set", &EFI_GLOBAL_VARIABLE, {0, 1}, EFI_SUCCESS, false},
      {"empty", &EFI_GLOBAL_VARIABLE, {}, EFI_SUCCESS, false},
      {"missing", nullptr, {}, EFI_SUCCESS, false},
      {"under another vendor", &LOADER_VENDOR_GUID, {1}, EFI_SUCCESS, false},
      {"unreadable", &EFI_GLOBAL_VARIABLE, {1}, EFI_DEVICE_ERROR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vars.store.clear();
    vars.fail_get.clear();
    if (c.vendor)
      vars.put(*c.vendor, u"SecureBoot", c.value, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    // "SetupMode" has no say.
    vars.put(EFI_GLOBAL_VARIABLE, u"SetupMode", {1}, VOLATILE);
    if (c.read_failure != EFI_SUCCESS)
      vars.fail_get[u"SecureBoot"] = c.read_failure;
    EXPECT_EQ(secure_boot_active(), c.expect);
    EXPECT_EQ(memory.live_pool(), 0u);
  }
}

}  // namespace
