#pragma once
// Apple's device-properties protocol: the firmware's properties of every device as one blob.

#include <cstdint>

#include "platform/efi/types.h"

inline constexpr efi_guid APPLE_PROPERTIES_PROTOCOL_GUID = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};

inline constexpr uint64_t APPLE_PROPERTIES_VERSION = 0x10000;

struct apple_properties_protocol {
  uint64_t version;
  void* get;
  void* set;
  void* get_all_by_device;
  // All properties: with a null buffer (or one too small) the size wanted, and
  // EFI_BUFFER_TOO_SMALL; *inout_size is the room in buffer on entry.
  efi_status(EFIAPI* get_all)(apple_properties_protocol* self, void* buffer, uint32_t* inout_size);
};
static_assert(offsetof(apple_properties_protocol, get_all) == 0x20);
