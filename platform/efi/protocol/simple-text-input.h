/*
 * Lays out the basic keyboard protocol: a key record and a table with two calls and a waitable
 * event.
 */
#pragma once
// The keyboard side of the console.

#include "platform/efi/types.h"

struct efi_input_key {
  uint16_t ScanCode;
  char16_t UnicodeChar;
};

struct efi_simple_text_input_protocol {
  efi_status(EFIAPI* Reset)(efi_simple_text_input_protocol* self, bool extended_verification);
  efi_status(EFIAPI* ReadKeyStroke)(efi_simple_text_input_protocol* self, efi_input_key* key);
  efi_event WaitForKey;
};
static_assert(sizeof(efi_simple_text_input_protocol) == 24);
