#pragma once
// The firmware's parser of device-path text.

#include "platform/efi/device-path.h"
#include "platform/efi/types.h"

inline constexpr efi_guid EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};

// Both return a new pool device path, or null when the text does not parse.
struct efi_device_path_from_text_protocol {
  efi_device_path_protocol*(EFIAPI* ConvertTextToDeviceNode)(const char16_t* text_device_node);
  efi_device_path_protocol*(EFIAPI* ConvertTextToDevicePath)(const char16_t* text_device_path);
};
static_assert(sizeof(efi_device_path_from_text_protocol) == 16);
