#pragma once
// What the firmware knows about a started image: where it lies and how it was started.

#include "platform/efi/device-path.h"
#include "platform/efi/types.h"

struct efi_system_table;

inline constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct efi_loaded_image_protocol {
  uint32_t Revision;
  efi_handle ParentHandle;
  efi_system_table* SystemTable;
  efi_handle DeviceHandle;
  efi_device_path_protocol* FilePath;
  void* Reserved;
  uint32_t LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  uint64_t ImageSize;
  efi_memory_type ImageCodeType;
  efi_memory_type ImageDataType;
  efi_status(EFIAPI* Unload)(efi_handle image_handle);
};
static_assert(offsetof(efi_loaded_image_protocol, LoadOptionsSize) == 0x30);
static_assert(offsetof(efi_loaded_image_protocol, LoadOptions) == 0x38);
static_assert(offsetof(efi_loaded_image_protocol, ImageBase) == 0x40);
static_assert(offsetof(efi_loaded_image_protocol, Unload) == 0x58);
static_assert(sizeof(efi_loaded_image_protocol) == 0x60);
