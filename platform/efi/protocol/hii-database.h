#pragma once
// The HII database: only its keyboard-layout query is called; the other members keep their
// places in the table.

#include <cstdint>

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_HII_DATABASE_PROTOCOL_GUID = {
    0xef9fc172, 0xa1b2, 0x4693, {0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42}};

// The head of a keyboard layout; key descriptors follow it. Packed: the firmware hands out the
// layout as a byte string whose u32 field is not naturally aligned.
struct __attribute__((packed)) efi_hii_keyboard_layout {
  uint16_t LayoutLength;
  efi_guid Guid;
  uint32_t LayoutDescriptorStringOffset;  // from the start of the layout
  uint8_t DescriptorCount;
};
static_assert(offsetof(efi_hii_keyboard_layout, Guid) == 2);
static_assert(offsetof(efi_hii_keyboard_layout, LayoutDescriptorStringOffset) == 18);
static_assert(offsetof(efi_hii_keyboard_layout, DescriptorCount) == 22);
static_assert(sizeof(efi_hii_keyboard_layout) == 23);

struct efi_hii_database_protocol {
  void* NewPackageList;
  void* RemovePackageList;
  void* UpdatePackageList;
  void* ListPackageLists;
  void* ExportPackageLists;
  void* RegisterPackageNotify;
  void* UnregisterPackageNotify;
  void* FindKeyboardLayouts;
  // A null key_guid asks for the current layout. *layout_length is the buffer's size in; the
  // layout's size out, with EFI_BUFFER_TOO_SMALL when it does not fit.
  efi_status(EFIAPI* GetKeyboardLayout)(efi_hii_database_protocol* self, const efi_guid* key_guid,
                                        uint16_t* layout_length, efi_hii_keyboard_layout* layout);
  void* SetKeyboardLayout;
  void* GetPackageListHandle;
};
static_assert(offsetof(efi_hii_database_protocol, GetKeyboardLayout) == 0x40);
static_assert(sizeof(efi_hii_database_protocol) == 0x58);
