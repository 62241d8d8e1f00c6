/*
 * Lays out the text console protocol for calls through the firmware's pointers. Callers pass the
 * protocol pointer as self to each function, while the current mode, attribute and cursor place
 * are read through the Mode pointer.
 */
#pragma once
// The text console the stub writes its messages to.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct efi_simple_text_output_mode {
  int32_t MaxMode;
  int32_t Mode;
  int32_t Attribute;
  int32_t CursorColumn;
  int32_t CursorRow;
  bool CursorVisible;
};
// Five 4-byte integers fill 20 bytes, then one bool and three bytes of padding give 24.
static_assert(sizeof(efi_simple_text_output_mode) == 24);
static_assert(offsetof(efi_simple_text_output_mode, CursorColumn) == 12);

struct efi_simple_text_output_protocol {
  efi_status(EFIAPI* Reset)(efi_simple_text_output_protocol* self, bool extended_verification);
  // string is not const, so a char16_t literal needs a cast or a writable copy.
  efi_status(EFIAPI* OutputString)(efi_simple_text_output_protocol* self, char16_t* string);
  efi_status(EFIAPI* TestString)(efi_simple_text_output_protocol* self, char16_t* string);
  efi_status(EFIAPI* QueryMode)(efi_simple_text_output_protocol* self, size_t mode_number, size_t* columns,
                                size_t* rows);
  efi_status(EFIAPI* SetMode)(efi_simple_text_output_protocol* self, size_t mode_number);
  efi_status(EFIAPI* SetAttribute)(efi_simple_text_output_protocol* self, size_t attribute);
  efi_status(EFIAPI* ClearScreen)(efi_simple_text_output_protocol* self);
  efi_status(EFIAPI* SetCursorPosition)(efi_simple_text_output_protocol* self, size_t column, size_t row);
  efi_status(EFIAPI* EnableCursor)(efi_simple_text_output_protocol* self, bool visible);
  efi_simple_text_output_mode* Mode;
};
// Five pointers come before it: 5 * 8 = 0x28.
static_assert(offsetof(efi_simple_text_output_protocol, SetAttribute) == 0x28);
static_assert(sizeof(efi_simple_text_output_protocol) == 0x50);

// Text attributes: foreground in the low nibble, background in bits 4-6.
constexpr size_t EFI_BLACK = 0x00;
constexpr size_t EFI_LIGHTGRAY = 0x07;
constexpr size_t EFI_LIGHTRED = 0x0c;
constexpr size_t EFI_YELLOW = 0x0e;
constexpr size_t EFI_WHITE = 0x0f;
// The intensity bit of the foreground: EFI_LIGHTGRAY | EFI_BRIGHT is 0x07 | 0x08 = 0x0f, the value
// of EFI_WHITE.
constexpr size_t EFI_BRIGHT = 0x08;
