#pragma once
// The generic device-path node header; node kinds are added with the code that walks them.

#include "platform/efi/types.h"

struct efi_device_path_protocol {
  uint8_t Type;
  uint8_t SubType;
  uint8_t Length[2];
};
static_assert(sizeof(efi_device_path_protocol) == 4);

inline constexpr efi_guid EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
