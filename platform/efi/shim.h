#pragma once
// What the shim first-stage loader leaves for later stages: its vendor GUID, under which its
// variables live.

#include "platform/efi/types.h"

inline constexpr efi_guid SHIM_VENDOR_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
