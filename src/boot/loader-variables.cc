// The "Loader" variables: device, image, firmware, TPM banks and keyboard layout.

#include "src/boot/loader-variables.h"

#include <cstddef>

#include "platform/efi/protocol/hii-database.h"
#include "src/boot/device-path-util.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/measure.h"
#include "src/boot/part-discovery.h"

// The layout head up to and including DescriptorCount; a shorter answer has no string offset.
constexpr size_t KEYBOARD_LAYOUT_HEAD = 22;

static uint16_t read_le16(std::span<const uint8_t> data, size_t offset) {
  // Byte-wise: the firmware's layout puts UTF-16 text at any offset, odd ones included.
  return static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
}

static uint32_t read_le32(std::span<const uint8_t> data, size_t offset) {
  return static_cast<uint32_t>(read_le16(data, offset)) | static_cast<uint32_t>(read_le16(data, offset + 2)) << 16;
}

pool_ptr<char16_t> keyboard_layout_language(std::span<const uint8_t> layout) {
  auto length = static_cast<unsigned>(layout.size());
  if (layout.size() <= KEYBOARD_LAYOUT_HEAD) {
    log_debug(EFI_INVALID_PARAMETER, "Reported keyboard layout size %u is smaller than the header, ignoring.", length);
    return {};
  }
  unsigned layout_length = read_le16(layout, offsetof(efi_hii_keyboard_layout, LayoutLength));
  if (layout_length != length) {
    log_debug(EFI_INVALID_PARAMETER, "Keyboard layout reports inconsistent LayoutLength %u vs %u, ignoring.",
              layout_length, length);
    return {};
  }
  uint32_t offset = read_le32(layout, offsetof(efi_hii_keyboard_layout, LayoutDescriptorStringOffset));
  if (offset > length || length - offset < 2) {
    log_debug(EFI_INVALID_PARAMETER, "Keyboard layout descriptor string offset %u out of bounds (length %u), ignoring.",
              offset, length);
    return {};
  }
  if (read_le16(layout, offset) == 0) {
    log_debug(EFI_NOT_FOUND, "Keyboard layout has no description strings, ignoring.");
    return {};
  }

  // The first string: tag, blank, description, NUL. Its NUL ends the search, so a blank of a
  // later string is never taken for the tag's end.
  size_t n = (length - offset) / 2 - 1;
  size_t text = offset + 2;
  size_t blank = n;
  for (size_t i = 0; i < n; i++) {
    char16_t c = read_le16(layout, text + 2 * i);
    if (c == 0)
      break;
    if (c == u' ') {
      blank = i;
      break;
    }
  }
  if (blank == n) {
    log_debug(EFI_NOT_FOUND, "Keyboard layout language tag is not terminated by a space, ignoring.");
    return {};
  }
  if (blank == 0) {
    log_debug(EFI_NOT_FOUND, "Keyboard layout language tag is empty, ignoring.");
    return {};
  }
  pool_ptr<char16_t> tag{xnew_array<char16_t>(blank + 1)};
  for (size_t i = 0; i < blank; i++)
    tag.get()[i] = read_le16(layout, text + 2 * i);
  tag.get()[blank] = 0;
  return tag;
}

pool_ptr<char16_t> hii_query_keyboard_layout_language() {
  efi_hii_database_protocol* hii = nullptr;
  efi_status s = BS->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&hii));
  if (s != EFI_SUCCESS || !hii) {
    log_debug(s, "HII database protocol not available, ignoring: %m");
    return {};
  }

  uint16_t length = 0;
  s = hii->GetKeyboardLayout(hii, nullptr, &length, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) {
    log_debug(s, "Initial GetKeyboardLayout did not report required buffer size, ignoring: %m");
    return {};
  }
  if (length <= KEYBOARD_LAYOUT_HEAD) {
    log_debug(EFI_INVALID_PARAMETER, "Reported keyboard layout size %u is smaller than the header, ignoring.",
              static_cast<unsigned>(length));
    return {};
  }

  uint16_t allocated = length;
  pool_ptr<uint8_t> buffer{static_cast<uint8_t*>(xmalloc(allocated))};
  s = hii->GetKeyboardLayout(hii, nullptr, &length, reinterpret_cast<efi_hii_keyboard_layout*>(buffer.get()));
  // A success that claims more than the buffer holds cannot be read.
  if (s == EFI_SUCCESS && length > allocated)
    s = EFI_BUFFER_TOO_SMALL;
  if (s != EFI_SUCCESS) {
    log_debug(s, "Failed to retrieve current keyboard layout, ignoring: %m");
    return {};
  }
  if (length <= KEYBOARD_LAYOUT_HEAD) {
    log_debug(EFI_INVALID_PARAMETER, "Reported keyboard layout size %u shrank below the header, ignoring.",
              static_cast<unsigned>(length));
    return {};
  }
  return keyboard_layout_language(std::span<const uint8_t>(buffer.get(), length));
}

uint32_t tpm_get_active_pcr_banks() {
  efi_tcg2_version version{};
  efi_tcg2_protocol* tpm = tcg2_interface_check(&version);
  if (!tpm)
    return 0;
  if (version.Major == 0 || (version.Major == 1 && version.Minor == 0)) {
    log_debug(EFI_UNSUPPORTED, "TCG protocol too old for GetActivePcrBanks(), returning wildcard bank information.");
    return UINT32_MAX;
  }
  uint32_t banks = 0;
  efi_status s = tpm->GetActivePcrBanks(tpm, &banks);
  if (s != EFI_SUCCESS) {
    log_warning(s, "Failed to get TPM2 active PCR banks, assuming none: %m");
    return 0;
  }
  return banks;
}

// Writes name := make() unless an earlier boot stage set it. make returns an owned text, or null
// when there is no value, which leaves the variable unset.
template <typename Make>
static void loader_variable_set_missing(const char16_t* name, Make make) {
  uint32_t attributes = 0;
  if (efivar_read_raw(&LOADER_VENDOR_GUID, name, &attributes, nullptr, nullptr) == EFI_SUCCESS) {
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0)
      return;
    // Only the firmware or a boot loader of this boot can have set a volatile one; a persistent
    // one survives from the running system and is no statement about this boot.
    (void)efivar_set_raw(&LOADER_VENDOR_GUID, name, nullptr, 0, 0);
  }
  pool_ptr<char16_t> value = make();
  if (value)
    (void)efivar_set_str16(&LOADER_VENDOR_GUID, name, value.get());
}

void export_common_variables(efi_loaded_image_protocol* loaded_image) {
  stub_assert(loaded_image);

  if (loaded_image->DeviceHandle) {
    loader_variable_set_missing(u"LoaderDevicePartUUID",
                                [&] { return boot_partition_uuid_string(loaded_image->DeviceHandle); });
    loader_variable_set_missing(u"LoaderDeviceURL", [&] { return device_url_from_handle(loaded_image->DeviceHandle); });
  }
  if (loaded_image->FilePath)
    loader_variable_set_missing(u"LoaderImageIdentifier", [&] {
      pool_ptr<char16_t> text;
      (void)device_path_to_str(loaded_image->FilePath, &text);
      return text;
    });
  loader_variable_set_missing(u"LoaderFirmwareInfo", [] {
    return pool_ptr<char16_t>{
        format_alloc("%ls %u.%02u", ST->FirmwareVendor, ST->FirmwareRevision >> 16, ST->FirmwareRevision & 0xFFFF)};
  });
  loader_variable_set_missing(u"LoaderFirmwareType", [] {
    return pool_ptr<char16_t>{format_alloc("UEFI %u.%02u", ST->Hdr.Revision >> 16, ST->Hdr.Revision & 0xFFFF)};
  });
  loader_variable_set_missing(u"LoaderTpm2ActivePcrBanks",
                              [] { return pool_ptr<char16_t>{format_alloc("0x%08x", tpm_get_active_pcr_banks())}; });
  loader_variable_set_missing(u"LoaderKeyboardLayout", [] { return hii_query_keyboard_layout_language(); });
}
