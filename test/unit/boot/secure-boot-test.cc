#include "src/boot/secure-boot.h"

#include "platform/efi/protocol/shim-lock.h"
#include "platform/efi/runtime-services.h"
#include "src/boot/efi-efivars.h"
#include "test/fake-firmware/file-system.h"
#include "test/fake-firmware/security.h"
#include "test/fake-firmware/variables.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"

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

// What the stub's validator was asked, and what it answers.
struct validator_record {
  bool answer = false;
  struct call {
    const void* context;
    const efi_device_path_protocol* path;
    const void* buffer;
    size_t size;
  };
  std::vector<call> calls;
} validator_seen;

bool recording_validator(const void* context, const efi_device_path_protocol* path, const void* buffer, size_t size) {
  validator_seen.calls.push_back({context, path, buffer, size});
  return validator_seen.answer;
}

class security_override_test : public stub_test {
 protected:
  fake_security security;
  security_override_test() { validator_seen = {}; }
};

TEST_F(security_override_test, hooks_take_the_slots_that_hold_a_function_and_the_restore_puts_them_back) {
  struct hook_case {
    const char* name;
    bool with_security, with_security2;
    bool null_security_slot;  // a firmware that installed the protocol without its function
    bool hook_security, hook_security2;
  };
  const hook_case cases[] = {
      {"both", true, true, false, true, true},
      {"Security2 only", false, true, false, false, true},
      {"Security only", true, false, false, true, false},
      {"neither", false, false, false, false, false},
      {"Security with a null slot", true, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t installed = handles.entries.size();
    security.install(fw, c.with_security, c.with_security2);
    const auto original = c.null_security_slot ? nullptr : fake_security::original();
    security.security.FileAuthenticationState = original;
    security.security2.FileAuthentication = fake_security::original2();

    int context = 0;
    hook_security_protocols(recording_validator, &context);
    EXPECT_EQ(security.security.FileAuthenticationState, c.hook_security ? security_hook : original);
    EXPECT_EQ(security.security2.FileAuthentication, c.hook_security2 ? security2_hook : fake_security::original2());
    unhook_security_protocols();
    EXPECT_EQ(security.security.FileAuthenticationState, original);
    EXPECT_EQ(security.security2.FileAuthentication, fake_security::original2());
    handles.entries.resize(installed);
  }
}

TEST_F(security_override_test, validator_is_asked_first_and_the_firmware_decides_when_it_says_no) {
  security.install(fw);
  uint8_t path[4] = {0x7f, 0xff, 0x04, 0x00};
  const auto* file = reinterpret_cast<const efi_device_path_protocol*>(path);
  uint8_t bytes[16] = {};
  int context = 0;
  for (bool accepts : {true, false}) {
    SCOPED_TRACE(accepts ? "validator accepts" : "validator refuses");
    validator_seen = {};
    validator_seen.answer = accepts;
    security.calls.clear();
    security.answer = EFI_ACCESS_DENIED;
    hook_security_protocols(recording_validator, &context);
    // Through the slots, as LoadImage calls them.
    const efi_status by_path = security.security.FileAuthenticationState(&security.security, 7, file);
    const efi_status by_bytes =
        security.security2.FileAuthentication(&security.security2, file, bytes, sizeof(bytes), true);
    unhook_security_protocols();

    ASSERT_EQ(validator_seen.calls.size(), 2u);
    EXPECT_EQ(validator_seen.calls[0].context, &context);
    EXPECT_EQ(validator_seen.calls[0].path, file);
    EXPECT_EQ(validator_seen.calls[0].buffer, nullptr);
    EXPECT_EQ(validator_seen.calls[0].size, 0u);
    EXPECT_EQ(validator_seen.calls[1].buffer, bytes);
    EXPECT_EQ(validator_seen.calls[1].size, sizeof(bytes));
    if (accepts) {
      EXPECT_EQ(by_path, EFI_SUCCESS);
      EXPECT_EQ(by_bytes, EFI_SUCCESS);
      EXPECT_TRUE(security.calls.empty());
    } else {
      EXPECT_EQ(by_path, EFI_ACCESS_DENIED);
      EXPECT_EQ(by_bytes, EFI_ACCESS_DENIED);
      ASSERT_EQ(security.calls.size(), 2u);
      // The originals get their own protocol and every argument unchanged.
      EXPECT_FALSE(security.calls[0].security2);
      EXPECT_EQ(security.calls[0].self, &security.security);
      EXPECT_EQ(security.calls[0].authentication_status, 7u);
      EXPECT_EQ(security.calls[0].path, file);
      EXPECT_TRUE(security.calls[1].security2);
      EXPECT_EQ(security.calls[1].self, &security.security2);
      EXPECT_EQ(security.calls[1].path, file);
      EXPECT_EQ(security.calls[1].buffer, bytes);
      EXPECT_EQ(security.calls[1].size, sizeof(bytes));
      EXPECT_TRUE(security.calls[1].boot_policy);
    }
  }
}

TEST_F(security_override_test, shim_lock_validator_asks_shims_verify_in_shims_convention) {
  fake_shim shim;
  uint8_t bytes[32] = {};
  struct verify_case {
    const char* name;
    bool with_shim;
    efi_status verify_answer;
    size_t size;
    bool want;
    bool verified;  // Verify was called, with the buffer and the size
  };
  const verify_case cases[] = {
      {"accepted", true, EFI_SUCCESS, sizeof(bytes), true, true},
      {"refused", true, EFI_SECURITY_VIOLATION, sizeof(bytes), false, true},
      {"no shim", false, EFI_SUCCESS, sizeof(bytes), false, false},
      // The 32-bit size would cut it to a prefix: never verified.
      {"4 GiB", true, EFI_SUCCESS, size_t{1} << 32, false, false},
      {"4 GiB and more", true, EFI_SUCCESS, (size_t{1} << 32) + sizeof(bytes), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t installed = handles.entries.size();
    if (c.with_shim)
      shim.install(fw, /*with_image_loader=*/false);
    EXPECT_EQ(shim_lock_present(), c.with_shim);
    EXPECT_FALSE(shim_image_loader_present());
    shim.verifies.clear();
    shim.verify_answer = c.verify_answer;
    EXPECT_EQ(shim_lock_validator(nullptr, nullptr, bytes, c.size), c.want);
    ASSERT_EQ(shim.verifies.size(), c.verified ? 1u : 0u);
    if (c.verified) {
      EXPECT_EQ(shim.verifies[0].buffer, bytes);
      EXPECT_EQ(shim.verifies[0].size, c.size);
    }
    handles.entries.resize(installed);
  }
  // No buffer and no path: nothing to verify.
  shim.install(fw, /*with_image_loader=*/true);
  EXPECT_TRUE(shim_image_loader_present());
  shim.verifies.clear();
  EXPECT_FALSE(shim_lock_validator(nullptr, nullptr, nullptr, 0));
  EXPECT_TRUE(shim.verifies.empty());
}

TEST_F(security_override_test, shim_lock_validator_reads_the_file_the_path_names_when_given_no_buffer) {
  fake_shim shim;
  shim.install(fw, /*with_image_loader=*/false);
  fake_file_system fs;
  int device = 0;
  handles.add_device_path(&device, device_path_builder{}.pci(1, 0).end());
  fs.install(handles, &device);
  fs.add_file(u"\\addon.efi", "addon bytes");
  struct path_case {
    const char* name;
    std::vector<uint8_t> path;
    bool want;
    bool verified;
  };
  const path_case cases[] = {
      {"the file", device_path_builder{}.pci(1, 0).file(u"\\addon.efi").end(), true, true},
      {"no such file", device_path_builder{}.pci(1, 0).file(u"\\none.efi").end(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shim.verifies.clear();
    EXPECT_EQ(shim_lock_validator(nullptr, as_device_path(c.path), nullptr, 0), c.want);
    ASSERT_EQ(shim.verifies.size(), c.verified ? 1u : 0u);
    if (c.verified)
      EXPECT_EQ(std::string(shim.verifies[0].bytes.begin(), shim.verifies[0].bytes.end()), "addon bytes");
    // The bytes read are freed again.
    EXPECT_EQ(memory.live_pool(), 0u);
  }
}

}  // namespace
