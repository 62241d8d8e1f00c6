#pragma once
// The image loader that the shim first-stage loader installs when it takes over LoadImage and
// StartImage itself. Only its presence is used: it decides how the kernel is started.

#include "platform/efi/types.h"

inline constexpr efi_guid SHIM_IMAGE_LOADER_GUID = {
    0x1f492041, 0xfadb, 0x4e59, {0x9e, 0x57, 0x7c, 0xaf, 0xe7, 0x3a, 0x55, 0xab}};
