#pragma once
// The tag protocol the firmware puts on every handle that is part of the console output.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
