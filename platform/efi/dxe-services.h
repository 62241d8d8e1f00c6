#pragma once
// The DXE services table of platform-initialisation firmware, found as a configuration table:
// the global coherency domain's view of memory space and its attributes. Only the memory-space
// members are typed; the others keep their slots.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_DXE_SERVICES_TABLE_GUID = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
constexpr uint64_t EFI_DXE_SERVICES_SIGNATURE = 0x565245535f455844;  // "DXE_SERV"

enum efi_gcd_memory_type : uint32_t {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeMaximum,
};

struct efi_gcd_memory_space_descriptor {
  efi_physical_address BaseAddress;
  uint64_t Length;
  uint64_t Capabilities;
  uint64_t Attributes;
  efi_gcd_memory_type GcdMemoryType;
  efi_handle ImageHandle;
  efi_handle DeviceHandle;
};
static_assert(offsetof(efi_gcd_memory_space_descriptor, Attributes) == 24);
static_assert(offsetof(efi_gcd_memory_space_descriptor, GcdMemoryType) == 32);
static_assert(sizeof(efi_gcd_memory_space_descriptor) == 56);

struct efi_dxe_services_table {
  efi_table_header Hdr;
  void* AddMemorySpace;
  void* AllocateMemorySpace;
  void* FreeMemorySpace;
  void* RemoveMemorySpace;
  efi_status(EFIAPI* GetMemorySpaceDescriptor)(efi_physical_address base_address,
                                               efi_gcd_memory_space_descriptor* descriptor);
  efi_status(EFIAPI* SetMemorySpaceAttributes)(efi_physical_address base_address, uint64_t length, uint64_t attributes);
  void* GetMemorySpaceMap;
  void* AddIoSpace;
  void* AllocateIoSpace;
  void* FreeIoSpace;
  void* RemoveIoSpace;
  void* GetIoSpaceDescriptor;
  void* GetIoSpaceMap;
  void* Dispatch;
  void* Schedule;
  void* Trust;
  void* ProcessFirmwareVolume;
  void* SetMemorySpaceCapabilities;
};
static_assert(offsetof(efi_dxe_services_table, GetMemorySpaceDescriptor) == 0x38);
static_assert(offsetof(efi_dxe_services_table, SetMemorySpaceAttributes) == 0x40);
static_assert(sizeof(efi_dxe_services_table) == 0xa8);
