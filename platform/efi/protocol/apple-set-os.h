#pragma once
// Apple's set-OS protocol: the operating system names itself to the firmware before boot
// services end, which on some machines keeps devices (a second graphics chip) powered.

#include <cstdint>

#include "platform/efi/types.h"

inline constexpr efi_guid APPLE_SET_OS_PROTOCOL_GUID = {
    0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};

struct apple_set_os_protocol {
  uint64_t version;
  efi_status(EFIAPI* set_os_version)(const char* version);
  efi_status(EFIAPI* set_os_vendor)(const char* vendor);
};
static_assert(offsetof(apple_set_os_protocol, set_os_version) == 8);
static_assert(offsetof(apple_set_os_protocol, set_os_vendor) == 16);
