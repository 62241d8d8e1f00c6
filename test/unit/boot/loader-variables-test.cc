#include "src/boot/loader-variables.h"

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/boot/device-path-util.h"
#include "src/boot/efi-efivars.h"
#include "test/fake-firmware/block-device.h"
#include "test/fake-firmware/hii-database.h"
#include "test/fake-firmware/tcg2.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"
#include "test/unit/builders/stub-gpt-builder.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t PERSISTENT = EFI_VARIABLE_NON_VOLATILE | VOLATILE;
constexpr char16_t ESP_UUID[] = u"01234567-89AB-CDEF-0011-223344556677";

void put16(bytes* b, size_t offset, uint16_t v) {
  (*b)[offset] = static_cast<uint8_t>(v);
  (*b)[offset + 1] = static_cast<uint8_t>(v >> 8);
}

// A keyboard layout: the head, `pad` bytes of key descriptors, then the description bundle with
// `count` and the strings as UTF-16 (NULs written by the caller). LayoutLength is the size.
bytes keyboard_layout(std::u16string_view strings, uint16_t count = 1, size_t pad = 2) {
  bytes b(23 + pad, 0);
  size_t offset = b.size();
  b[18] = static_cast<uint8_t>(offset);
  b.resize(offset + 2 + 2 * strings.size());
  put16(&b, offset, count);
  for (size_t i = 0; i < strings.size(); i++)
    put16(&b, offset + 2 + 2 * i, strings[i]);
  put16(&b, 0, static_cast<uint16_t>(b.size()));
  return b;
}

std::u16string text_of(const pool_ptr<char16_t>& p) {
  return p ? std::u16string(p.get()) : u"<none>";
}

std::u16string utf16_value(const fake_variables::variable& v) {
  std::u16string s(v.data.size() / 2, u'\0');
  std::memcpy(s.data(), v.data.data(), s.size() * 2);
  return s;
}

class loader_variables : public stub_test {
 protected:
  fake_tcg2 tpm;
  fake_hii_database hii;
  efi_loaded_image_protocol image{};
  uint8_t device = 0;
  bytes file_path = device_path_builder{}.file(u"\\EFI\\corvane\\corvane.efi").end();

  loader_variables() {
    fw.set_firmware_vendor(u"EDK II", 0x00010000);
    tpm.protocol_version = {1, 1};
    tpm.active_pcr_banks = EFI_TCG2_BOOT_HASH_ALG_SHA256 | EFI_TCG2_BOOT_HASH_ALG_SHA384;
    tpm.install(fw);
    hii.layout = keyboard_layout(std::u16string(u"en-US English\0", 14));
    hii.install(fw);
    const bytes hd = fake_hard_drive_node_data(1, 34, 64, GPT_TEST_ESP_UNIQUE);
    handles.add_device_path(&device,
                            device_path_builder{}.pci(2, 0).node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, hd).end());
    image.DeviceHandle = &device;
    image.FilePath = const_cast<efi_device_path_protocol*>(as_device_path(file_path));
  }

  // Every variable of the vendor as text, with its attributes.
  std::map<std::u16string, std::pair<uint32_t, std::u16string>> loader_store() const {
    std::map<std::u16string, std::pair<uint32_t, std::u16string>> out;
    for (const auto& [k, v] : variables.store)
      out[k.second] = {v.attributes, utf16_value(v)};
    return out;
  }
  static std::pair<uint32_t, std::u16string> text(std::u16string_view s) {
    return {VOLATILE, std::u16string(s) + u'\0'};
  }
};

TEST_F(loader_variables, a_fresh_boot_gets_every_variable_as_volatile_text) {
  fw.system_table.Hdr.Revision = (2 << 16) | 70;
  export_common_variables(&image);
  pool_ptr<char16_t> identifier;
  ASSERT_EQ(device_path_to_str(as_device_path(file_path), &identifier), EFI_SUCCESS);
  EXPECT_EQ(loader_store(), (std::map<std::u16string, std::pair<uint32_t, std::u16string>>{
                                {u"LoaderDevicePartUUID", text(ESP_UUID)},
                                {u"LoaderImageIdentifier", text(identifier.get())},
                                {u"LoaderFirmwareInfo", text(u"EDK II 1.00")},
                                {u"LoaderFirmwareType", text(u"UEFI 2.70")},
                                {u"LoaderTpm2ActivePcrBanks", text(u"0x00000006")},
                                {u"LoaderKeyboardLayout", text(u"en-US")},
                            }));
}

TEST_F(loader_variables, an_image_from_memory_gets_no_device_or_image_variables) {
  image.DeviceHandle = nullptr;
  image.FilePath = nullptr;
  fw.set_firmware_vendor(u"Vendor", 0x0002000a);
  fw.system_table.Hdr.Revision = (2 << 16) | 100;
  export_common_variables(&image);
  auto store = loader_store();
  EXPECT_EQ(store.count(u"LoaderDevicePartUUID"), 0u);
  EXPECT_EQ(store.count(u"LoaderDeviceURL"), 0u);
  EXPECT_EQ(store.count(u"LoaderImageIdentifier"), 0u);
  EXPECT_EQ(store[u"LoaderFirmwareInfo"], text(u"Vendor 2.10"));
  EXPECT_EQ(store[u"LoaderFirmwareType"], text(u"UEFI 2.100"));
}

// Only a volatile variable can come from an earlier stage of this boot; a persistent one was
// planted from the running system and is replaced.
TEST_F(loader_variables, an_earlier_value_stays_only_when_it_is_volatile) {
  struct planted_case {
    const char* name;
    uint32_t attributes;
    std::pair<uint32_t, std::u16string> want;
  };
  const planted_case cases[] = {
      {"volatile, from a boot manager", VOLATILE, {VOLATILE, std::u16string(u"other\0", 6)}},
      {"persistent, planted", PERSISTENT, text(ESP_UUID)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    variables.store.clear();
    variables.put_str16(LOADER_VENDOR_GUID, u"LoaderDevicePartUUID", u"other", c.attributes);
    variables.put_str16(LOADER_VENDOR_GUID, u"LoaderFirmwareInfo", u"kept", VOLATILE);
    export_common_variables(&image);
    auto store = loader_store();
    EXPECT_EQ(store[u"LoaderDevicePartUUID"], c.want);
    EXPECT_EQ(store[u"LoaderFirmwareInfo"], (std::pair<uint32_t, std::u16string>{VOLATILE, {u"kept\0", 5}}));
    EXPECT_EQ(store[u"LoaderKeyboardLayout"], text(u"en-US"));
  }
}

TEST_F(loader_variables, the_pcr_bank_text_follows_the_tpm) {
  struct bank_case {
    const char* name;
    bool present;
    efi_tcg2_version version;
    efi_status banks_status;
    uint32_t want;
    const char* message;  // at debug level
  };
  const bank_case cases[] = {
      {"no TPM", false, {1, 1}, EFI_SUCCESS, 0, nullptr},
      {"protocol 1.0",
       true,
       {1, 0},
       EFI_SUCCESS,
       0xFFFFFFFF,
       "TCG protocol too old for GetActivePcrBanks(), returning wildcard bank information."},
      {"protocol 1.1", true, {1, 1}, EFI_SUCCESS, 0x6, nullptr},
      {"query fails", true, {1, 1}, EFI_DEVICE_ERROR, 0, "Failed to get TPM2 active PCR banks, assuming none: "},
  };
  max_log_level = LOG_DEBUG;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.calls.clear();
    tpm.tpm_present = c.present;
    tpm.protocol_version = c.version;
    tpm.active_pcr_banks_status = c.banks_status;
    EXPECT_EQ(tpm_get_active_pcr_banks(), c.want);
    if (c.message)
      EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
  }
  tpm.tpm_present = false;
  export_common_variables(&image);
  EXPECT_EQ(loader_store()[u"LoaderTpm2ActivePcrBanks"], text(u"0x00000000"));
}

TEST_F(loader_variables, the_language_tag_is_read_from_the_first_description_string) {
  auto layout_with = [](auto change) {
    bytes b = keyboard_layout(std::u16string(u"en-US English\0", 14));
    change(&b);
    return b;
  };
  struct layout_case {
    const char* name;
    bytes layout;
    std::u16string want;
    const char* message;
  };
  const layout_case cases[] = {
      {"tag and description", keyboard_layout(std::u16string(u"en-US English\0", 14)), u"en-US", nullptr},
      {"two strings", keyboard_layout(std::u16string(u"de-DE Deutsch\0fr-FR Francais\0", 29), 2), u"de-DE", nullptr},
      // The UTF-16 text starts at an odd offset: 23 bytes of head, 2 of count.
      {"text at an odd offset", keyboard_layout(std::u16string(u"sv-SE Svenska\0", 14), 1, 0), u"sv-SE", nullptr},
      {"no blank", keyboard_layout(u"en-US"), u"<none>",
       "Keyboard layout language tag is not terminated by a space, ignoring."},
      // The blank of the second string is no end of the first string's tag.
      {"blank only after the first string's NUL", keyboard_layout(std::u16string(u"enUS\0fr-FR Francais\0", 20), 2),
       u"<none>", "Keyboard layout language tag is not terminated by a space, ignoring."},
      {"empty tag", keyboard_layout(std::u16string(u" English\0", 9)), u"<none>",
       "Keyboard layout language tag is empty, ignoring."},
      {"no strings", keyboard_layout(std::u16string(u"en-US English\0", 14), 0), u"<none>",
       "Keyboard layout has no description strings, ignoring."},
      {"only the count", keyboard_layout(u""), u"<none>",
       "Keyboard layout language tag is not terminated by a space, ignoring."},
      {"LayoutLength differs", layout_with([](bytes* b) { put16(b, 0, static_cast<uint16_t>(b->size() + 2)); }),
       u"<none>", "Keyboard layout reports inconsistent LayoutLength 57 vs 55, ignoring."},
      {"offset past the end", layout_with([](bytes* b) { (*b)[18] = 200; }), u"<none>",
       "Keyboard layout descriptor string offset 200 out of bounds (length 55), ignoring."},
      {"offset leaves one byte", layout_with([](bytes* b) { (*b)[18] = static_cast<uint8_t>(b->size() - 1); }),
       u"<none>", "Keyboard layout descriptor string offset 54 out of bounds (length 55), ignoring."},
      {"offset in the high bytes", layout_with([](bytes* b) { (*b)[21] = 1; }), u"<none>",
       "Keyboard layout descriptor string offset 16777241 out of bounds (length 55), ignoring."},
      {"head only", bytes(22, 0), u"<none>", "Reported keyboard layout size 22 is smaller than the header, ignoring."},
  };
  max_log_level = LOG_DEBUG;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.calls.clear();
    // An exact-size copy, so a read past the reported length is caught by the sanitizers.
    const bytes copy = c.layout;
    EXPECT_EQ(text_of(keyboard_layout_language(copy)), c.want);
    if (c.message)
      EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
  }
}

TEST_F(loader_variables, the_hii_query_refuses_what_the_firmware_gets_wrong) {
  struct query_case {
    const char* name;
    bytes layout;
    efi_status fetch_status;
    std::optional<uint16_t> fetch_length;
    std::u16string want;
    const char* message;
  };
  const bytes good = keyboard_layout(std::u16string(u"en-US English\0", 14));
  const query_case cases[] = {
      {"the current layout", good, EFI_SUCCESS, std::nullopt, u"en-US", nullptr},
      {"no layout",
       {},
       EFI_SUCCESS,
       std::nullopt,
       u"<none>",
       "Initial GetKeyboardLayout did not report required buffer size, ignoring: "},
      {"size below the header", bytes(22, 0), EFI_SUCCESS, std::nullopt, u"<none>",
       "Reported keyboard layout size 22 is smaller than the header, ignoring."},
      {"fetch fails", good, EFI_DEVICE_ERROR, std::nullopt, u"<none>",
       "Failed to retrieve current keyboard layout, ignoring: "},
      {"length shrank", good, EFI_SUCCESS, uint16_t{20}, u"<none>",
       "Reported keyboard layout size 20 shrank below the header, ignoring."},
      {"length grew past the buffer", good, EFI_SUCCESS, uint16_t{200}, u"<none>",
       "Failed to retrieve current keyboard layout, ignoring: "},
      {"length shrank into the strings", good, EFI_SUCCESS, uint16_t{40}, u"<none>",
       "Keyboard layout reports inconsistent LayoutLength 55 vs 40, ignoring."},
  };
  max_log_level = LOG_DEBUG;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.calls.clear();
    hii.layout = c.layout;
    hii.fetch_status = c.fetch_status;
    hii.fetch_length = c.fetch_length;
    EXPECT_EQ(text_of(hii_query_keyboard_layout_language()), c.want);
    if (c.message)
      EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
  }
}

TEST(loader_variables_alone, no_hii_database_gives_no_layout) {
  fake_firmware fw;
  fake_memory memory;
  memory.install(fw);
  fake_handles handles;
  handles.install(fw);
  fake_console console;
  console.install(fw);
  stub_binding scope{fw};
  max_log_level = LOG_DEBUG;
  EXPECT_EQ(hii_query_keyboard_layout_language().get(), nullptr);
  EXPECT_NE(console.text().find("HII database protocol not available, ignoring: "), std::string::npos);
  max_log_level = LOG_INFO;
}

}  // namespace
