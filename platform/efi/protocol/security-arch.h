#pragma once
// The firmware's two architectural security protocols, which LoadImage asks about every image.
// Only their identities for now: the stub looks for them to choose how it starts the kernel.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_SECURITY_ARCH_PROTOCOL_GUID = {
    0xa46423e3, 0x4617, 0x49f1, {0xb9, 0xff, 0xd1, 0xbf, 0xa9, 0x11, 0x58, 0x39}};
inline constexpr efi_guid EFI_SECURITY2_ARCH_PROTOCOL_GUID = {
    0x94ab2f58, 0x1438, 0x4ef1, {0x91, 0x52, 0x18, 0x94, 0x1a, 0x3a, 0x0e, 0x68}};
