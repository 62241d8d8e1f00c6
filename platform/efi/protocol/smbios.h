#pragma once
// The SMBIOS protocol: the firmware's own walk over its SMBIOS records.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_SMBIOS_PROTOCOL_GUID = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};

using efi_smbios_handle = uint16_t;
using efi_smbios_type = uint8_t;

// GetNext starts from this handle and answers it again after the last record.
constexpr efi_smbios_handle SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

// The head of every record: the formatted area of Length bytes follows, then the string set
// (NUL-terminated strings, ended by an empty one).
struct efi_smbios_table_header {
  uint8_t Type;
  uint8_t Length;
  uint16_t Handle;
};
static_assert(sizeof(efi_smbios_table_header) == 4);

struct efi_smbios_protocol {
  efi_status(EFIAPI* Add)(efi_smbios_protocol* self, efi_handle producer_handle, efi_smbios_handle* smbios_handle,
                          efi_smbios_table_header* record);
  efi_status(EFIAPI* UpdateString)(efi_smbios_protocol* self, efi_smbios_handle* smbios_handle, size_t* string_number,
                                   char* string);
  efi_status(EFIAPI* Remove)(efi_smbios_protocol* self, efi_smbios_handle smbios_handle);
  // type: null for every type, else only records of *type.
  efi_status(EFIAPI* GetNext)(const efi_smbios_protocol* self, efi_smbios_handle* smbios_handle, efi_smbios_type* type,
                              efi_smbios_table_header** record, efi_handle* producer_handle);
  uint8_t MajorVersion;
  uint8_t MinorVersion;
};
static_assert(offsetof(efi_smbios_protocol, GetNext) == 0x18);
static_assert(offsetof(efi_smbios_protocol, MajorVersion) == 0x20);
