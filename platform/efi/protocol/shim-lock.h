#pragma once
// The lock protocol of the shim first-stage loader, through which later stages ask shim to
// verify an image. Only its identity for now: its presence decides how the kernel is started.

#include "platform/efi/types.h"

// The same value as shim's vendor GUID.
inline constexpr efi_guid SHIM_LOCK_PROTOCOL_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
