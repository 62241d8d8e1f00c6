#pragma once
// The vendor-media device path on which a boot loader offers the initrd through LoadFile2, and
// the configuration table the kernel image leaves behind naming the initrd it loaded.

#include "platform/efi/device-path.h"
#include "platform/efi/types.h"

inline constexpr efi_guid KIVAR_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// Packed: the GUID follows the 4-byte node header directly.
struct __attribute__((packed)) efi_vendor_media_device_path {
  efi_device_path_protocol Header;
  efi_guid Guid;
};
static_assert(sizeof(efi_vendor_media_device_path) == 20);

struct __attribute__((packed)) kivar_initrd_media_path {
  efi_vendor_media_device_path vendor;
  efi_device_path_protocol end;
};
static_assert(sizeof(kivar_initrd_media_path) == 24);

inline constexpr kivar_initrd_media_path KIVAR_INITRD_MEDIA = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(efi_vendor_media_device_path), 0}}, KIVAR_EFI_INITRD_MEDIA_GUID},
    EFI_END_DEVICE_PATH};

// The table installed under KIVAR_EFI_INITRD_MEDIA_GUID.
struct kivar_initrd_table {
  uint64_t base;
  uint64_t size;
};
static_assert(sizeof(kivar_initrd_table) == 16);
