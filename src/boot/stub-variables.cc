// The "Stub" variables.

#include "src/boot/stub-variables.h"

#include "src/boot/device-path-util.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/part-discovery.h"
#include "src/boot/util.h"

constexpr uint32_t STUB_VARIABLE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The firmware refuses to rewrite a variable under other attributes (a persistent one left from
// an earlier boot, say); such a variable is deleted and the write made again.
static void stub_variable_set(const char16_t* name, const void* value, size_t size) {
  if (efivar_set_raw(&LOADER_VENDOR_GUID, name, value, size, STUB_VARIABLE_ATTRIBUTES) == EFI_SUCCESS)
    return;
  uint32_t attributes = 0;
  if (efivar_read_raw(&LOADER_VENDOR_GUID, name, &attributes, nullptr, nullptr) != EFI_SUCCESS ||
      attributes == STUB_VARIABLE_ATTRIBUTES)
    return;
  if (efivar_set_raw(&LOADER_VENDOR_GUID, name, nullptr, 0, 0) == EFI_SUCCESS)
    (void)efivar_set_raw(&LOADER_VENDOR_GUID, name, value, size, STUB_VARIABLE_ATTRIBUTES);
}

static void stub_variable_set_str16(const char16_t* name, const char16_t* text) {
  stub_variable_set(name, text, (strlen16(text) + 1) * sizeof(char16_t));
}

// A text of this boot, or, when there is none, no variable at all: a value from an earlier boot
// would describe another image.
static void stub_variable_set_or_delete(const char16_t* name, const pool_ptr<char16_t>& text) {
  if (text)
    stub_variable_set_str16(name, text.get());
  else
    (void)efivar_set_raw(&LOADER_VENDOR_GUID, name, nullptr, 0, 0);
}

void export_stub_variables(efi_loaded_image_protocol* loaded_image, uint32_t profile) {
  stub_assert(loaded_image);

  stub_variable_set_str16(u"StubInfo", STUB_INFO_TEXT);
  // Little-endian, as the target is.
  uint64_t features = STUB_FEATURES;
  stub_variable_set(u"StubFeatures", &features, sizeof(features));
  pool_ptr<char16_t> profile_text{format_alloc("%lu", static_cast<uint64_t>(profile))};
  stub_variable_set_str16(u"StubProfile", profile_text.get());

  pool_ptr<char16_t> part_uuid;
  pool_ptr<char16_t> url;
  if (loaded_image->DeviceHandle) {
    part_uuid = boot_partition_uuid_string(loaded_image->DeviceHandle);
    url = device_url_from_handle(loaded_image->DeviceHandle);
  }
  stub_variable_set_or_delete(u"StubDevicePartUUID", part_uuid);
  stub_variable_set_or_delete(u"StubDeviceURL", url);

  pool_ptr<char16_t> identifier;
  if (loaded_image->FilePath)
    (void)device_path_to_str(loaded_image->FilePath, &identifier);
  stub_variable_set_or_delete(u"StubImageIdentifier", identifier);
}
