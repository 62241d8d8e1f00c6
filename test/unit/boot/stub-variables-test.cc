/*
 * Checks which variables the stub publishes about its own image, with what bytes and attributes,
 * and what happens to values that were already there. Each test fills in a loaded image and, where
 * needed, a device path or earlier variables, calls export_stub_variables, and compares the fake
 * variable store afterwards. Device handle and file path start out null, so a test gets the
 * variables derived from them only if it sets those fields first.
 */
#include "src/boot/stub-variables.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/boot/device-path-util.h"
#include "src/boot/efi-efivars.h"
#include "test/fake-firmware/block-device.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"
#include "test/unit/builders/stub-gpt-builder.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t PERSISTENT = EFI_VARIABLE_NON_VOLATILE | VOLATILE;

// The buffer starts zeroed and the copy leaves its last two bytes alone, which makes the
// terminator: "0" becomes 30 00 00 00. The result has the host's byte order.
bytes utf16z(std::u16string_view s) {
  bytes b(2 * (s.size() + 1), 0);
  std::memcpy(b.data(), s.data(), 2 * s.size());
  return b;
}

using value = std::pair<uint32_t, bytes>;  // attributes and bytes
using store_view = std::map<std::u16string, value>;

class stub_variables : public stub_test {
 protected:
  efi_loaded_image_protocol image{};
  // Only the address is used, as a handle value for the device.
  uint8_t device = 0;
  bytes file_path = device_path_builder{}.file(u"\\EFI\\corvane\\corvane.efi").end();

  store_view loader_store() const {
    store_view out;
    // Keeps just the name from the store's key, so entries with equal names would collapse into
    // one.
    for (const auto& [k, v] : variables.store)
      out[k.second] = {v.attributes, v.data};
    return out;
  }
  // The expected text comes from the same device path converter, so the test checks that the
  // variable agrees with it, not how the path is spelled.
  std::u16string identifier_text() {
    pool_ptr<char16_t> text;
    EXPECT_EQ(device_path_to_str(as_device_path(file_path), &text), EFI_SUCCESS);
    return text ? std::u16string(text.get()) : u"";
  }
};

TEST_F(stub_variables, every_variable_is_written_volatile_with_its_bytes) {
  const bytes hd = fake_hard_drive_node_data(1, 34, 64, GPT_TEST_ESP_UNIQUE);
  handles.add_device_path(&device,
                          device_path_builder{}.pci(2, 0).node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, hd).end());
  image.DeviceHandle = &device;
  image.FilePath = const_cast<efi_device_path_protocol*>(as_device_path(file_path));

  export_stub_variables(&image, 0);
  // Comparing the whole store also rules out extra variables, such as a StubDeviceURL for this
  // disk path. The feature bytes are a little-endian 64-bit value with the low 15 bits set.
  EXPECT_EQ(loader_store(), (store_view{
                                {u"StubInfo", {VOLATILE, utf16z(u"corvane-stub " CORVANE_VERSION)}},
                                {u"StubFeatures", {VOLATILE, {0xff, 0x7f, 0, 0, 0, 0, 0, 0}}},
                                {u"StubProfile", {VOLATILE, utf16z(u"0")}},
                                {u"StubDevicePartUUID", {VOLATILE, utf16z(u"01234567-89AB-CDEF-0011-223344556677")}},
                                {u"StubImageIdentifier", {VOLATILE, utf16z(identifier_text())}},
                            }));
  // A later write in the same boot replaces the value.
  export_stub_variables(&image, 4294967294u);
  EXPECT_EQ(loader_store()[u"StubProfile"].second, utf16z(u"4294967294"));
}

TEST_F(stub_variables, an_image_from_a_url_has_the_url_but_no_partition) {
  // The path has a URI node but no hard drive node, and FilePath stays null, hence no partition
  // and no identifier.
  handles.add_device_path(&device, device_path_builder{}.pci(3, 0).uri("http://boot.example/corvane.efi").end());
  image.DeviceHandle = &device;
  export_stub_variables(&image, 2);
  store_view store = loader_store();
  EXPECT_EQ(store[u"StubDeviceURL"], (value{VOLATILE, utf16z(u"http://boot.example/corvane.efi")}));
  EXPECT_EQ(store.count(u"StubDevicePartUUID"), 0u);
  EXPECT_EQ(store.count(u"StubImageIdentifier"), 0u);
  EXPECT_EQ(store[u"StubProfile"].second, utf16z(u"2"));
}

// What an earlier boot left behind never survives: a variable under other attributes is
// deleted and written, one whose value cannot be made now is deleted.
TEST_F(stub_variables, values_left_from_earlier_are_replaced_or_removed) {
  // The seeds cover both attribute sets. UEFI refuses to write an existing variable under
  // different attributes, so the persistent ones have to be deleted before the new value can go
  // in.
  variables.put_str16(LOADER_VENDOR_GUID, u"StubInfo", u"old-stub 1", PERSISTENT);
  variables.put(LOADER_VENDOR_GUID, u"StubFeatures", {1, 0, 0, 0, 0, 0, 0, 0}, PERSISTENT);
  variables.put_str16(LOADER_VENDOR_GUID, u"StubDevicePartUUID", u"FORGED", VOLATILE);
  variables.put_str16(LOADER_VENDOR_GUID, u"StubDeviceURL", u"http://stale/", PERSISTENT);
  variables.put_str16(LOADER_VENDOR_GUID, u"StubImageIdentifier", u"\\stale.efi", VOLATILE);

  // The image has neither device handle nor file path, so three of the five values cannot be made
  // and must disappear, even where the old attributes were already right.
  export_stub_variables(&image, 0);
  store_view store = loader_store();
  EXPECT_EQ(store[u"StubInfo"], (value{VOLATILE, utf16z(u"corvane-stub " CORVANE_VERSION)}));
  EXPECT_EQ(store[u"StubFeatures"], (value{VOLATILE, {0xff, 0x7f, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(store.count(u"StubDevicePartUUID"), 0u);
  EXPECT_EQ(store.count(u"StubDeviceURL"), 0u);
  EXPECT_EQ(store.count(u"StubImageIdentifier"), 0u);
}

TEST_F(stub_variables, a_refused_write_is_not_retried_when_the_attributes_match) {
  // Makes the write of StubInfo fail, with an old value under matching attributes already in
  // place.
  variables.fail_set[u"StubInfo"] = EFI_WRITE_PROTECTED;
  variables.put_str16(LOADER_VENDOR_GUID, u"StubInfo", u"kept", VOLATILE);
  export_stub_variables(&image, 0);
  size_t info_sets = 0;
  for (const auto& call : variables.sets)
    info_sets += call.name == u"StubInfo";
  // A deletion would be a set call too, so a count of one shows that neither a delete nor a second
  // write followed, and the old value survives.
  EXPECT_EQ(info_sets, 1u);
  EXPECT_EQ(loader_store()[u"StubInfo"].second, utf16z(u"kept"));
}

}  // namespace
