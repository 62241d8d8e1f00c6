#pragma once
// The memory-attribute protocol: read-only and execute-protection of page ranges, which lets a
// loader keep code executable and everything else non-executable.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};

// The attribute bits the protocol manages; any other bit is an invalid parameter.
constexpr uint64_t EFI_MEMORY_RP = 0x0000000000002000;  // read-protected
constexpr uint64_t EFI_MEMORY_XP = 0x0000000000004000;  // execute-protected
constexpr uint64_t EFI_MEMORY_RO = 0x0000000000020000;  // read-only
constexpr uint64_t EFI_MEMORY_ACCESS_MASK = EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;

// base_address and length must be multiples of EFI_PAGE_SIZE and length non-zero, else
// EFI_INVALID_PARAMETER. Set adds the given bits, Clear removes them, Get reports the bits of a
// range whose pages agree (EFI_NO_MAPPING when they do not).
struct efi_memory_attribute_protocol {
  efi_status(EFIAPI* GetMemoryAttributes)(efi_memory_attribute_protocol* self, efi_physical_address base_address,
                                          uint64_t length, uint64_t* attributes);
  efi_status(EFIAPI* SetMemoryAttributes)(efi_memory_attribute_protocol* self, efi_physical_address base_address,
                                          uint64_t length, uint64_t attributes);
  efi_status(EFIAPI* ClearMemoryAttributes)(efi_memory_attribute_protocol* self, efi_physical_address base_address,
                                            uint64_t length, uint64_t attributes);
};
static_assert(offsetof(efi_memory_attribute_protocol, SetMemoryAttributes) == 8);
static_assert(sizeof(efi_memory_attribute_protocol) == 24);
