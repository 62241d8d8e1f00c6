#pragma once
// The lock protocol of the shim first-stage loader, through which later stages ask shim to
// verify an image.

#include <cstdint>

#include "platform/efi/status.h"
#include "platform/efi/types.h"

// The same value as shim's vendor GUID.
inline constexpr efi_guid SHIM_LOCK_PROTOCOL_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// shim's functions are built with the System V AMD64 convention, not the firmware's.
#define SHIMAPI __attribute__((sysv_abi))

struct shim_lock_protocol {
  // EFI_SUCCESS when shim accepts the image of size bytes at buffer. The size is 32-bit.
  efi_status(SHIMAPI* Verify)(const void* buffer, uint32_t size);
  // Further members, not used here.
  void* Hash;
  void* Context;
};
