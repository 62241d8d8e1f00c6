#pragma once
// The firmware's two architectural security protocols, which LoadImage asks about every image.

#include <cstddef>

#include "platform/efi/device-path.h"
#include "platform/efi/status.h"
#include "platform/efi/types.h"

inline constexpr efi_guid EFI_SECURITY_ARCH_PROTOCOL_GUID = {
    0xa46423e3, 0x4617, 0x49f1, {0xb9, 0xff, 0xd1, 0xbf, 0xa9, 0x11, 0x58, 0x39}};
inline constexpr efi_guid EFI_SECURITY2_ARCH_PROTOCOL_GUID = {
    0x94ab2f58, 0x1438, 0x4ef1, {0x91, 0x52, 0x18, 0x94, 0x1a, 0x3a, 0x0e, 0x68}};

struct efi_security_arch_protocol;
struct efi_security2_arch_protocol;

using efi_security_file_authentication_state = efi_status(EFIAPI*)(const efi_security_arch_protocol* self,
                                                                   uint32_t authentication_status,
                                                                   const efi_device_path_protocol* file);
using efi_security2_file_authentication = efi_status(EFIAPI*)(const efi_security2_arch_protocol* self,
                                                              const efi_device_path_protocol* device_path,
                                                              void* file_buffer, size_t file_size, bool boot_policy);

// Judges an image by its device path only.
struct efi_security_arch_protocol {
  efi_security_file_authentication_state FileAuthenticationState;
};

// Judges an image by its device path and, when the firmware has read it, its bytes.
struct efi_security2_arch_protocol {
  efi_security2_file_authentication FileAuthentication;
};
