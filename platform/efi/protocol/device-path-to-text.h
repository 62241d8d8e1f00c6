#pragma once
// The firmware's renderer of device paths as text.

#include "platform/efi/device-path.h"
#include "platform/efi/types.h"

inline constexpr efi_guid EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID = {
    0x8b843e20, 0x8132, 0x4852, {0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c}};

// Both return a new pool string, or null when the firmware cannot render the input.
struct efi_device_path_to_text_protocol {
  char16_t*(EFIAPI* ConvertDeviceNodeToText)(const efi_device_path_protocol* device_node, bool display_only,
                                             bool allow_shortcuts);
  char16_t*(EFIAPI* ConvertDevicePathToText)(const efi_device_path_protocol* device_path, bool display_only,
                                             bool allow_shortcuts);
};
static_assert(sizeof(efi_device_path_to_text_protocol) == 16);
