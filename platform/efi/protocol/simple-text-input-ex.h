/*
 * Describes the memory layout of the extended keyboard protocol so that its functions can be
 * called through the firmware's pointers. A key event pairs the plain key record with a state
 * record, and the same type serves both reading a key and registering for one.
 */
#pragma once
// The extended keyboard side of the console: keys with their shift and toggle state.

#include "platform/efi/protocol/simple-text-input.h"
#include "platform/efi/types.h"

inline constexpr efi_guid EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID = {
    0xdd9e7534, 0x7762, 0x4698, {0x8c, 0x14, 0xf5, 0x85, 0x17, 0xa6, 0x25, 0xaa}};

struct efi_key_state {
  uint32_t KeyShiftState;
  uint8_t KeyToggleState;
};

struct efi_key_data {
  efi_input_key Key;
  efi_key_state KeyState;
};
// Four bytes of key, four of shift state, one toggle byte and three of padding make 12.
static_assert(sizeof(efi_key_data) == 12);

using efi_key_notify_function = efi_status(EFIAPI*)(efi_key_data* key_data);

struct efi_simple_text_input_ex_protocol {
  efi_status(EFIAPI* Reset)(efi_simple_text_input_ex_protocol* self, bool extended_verification);
  efi_status(EFIAPI* ReadKeyStrokeEx)(efi_simple_text_input_ex_protocol* self, efi_key_data* key_data);
  efi_event WaitForKeyEx;
  efi_status(EFIAPI* SetState)(efi_simple_text_input_ex_protocol* self, uint8_t* key_toggle_state);
  efi_status(EFIAPI* RegisterKeyNotify)(efi_simple_text_input_ex_protocol* self, efi_key_data* key_data,
                                        efi_key_notify_function notify, void** notify_handle);
  efi_status(EFIAPI* UnregisterKeyNotify)(efi_simple_text_input_ex_protocol* self, void* notify_handle);
};
// Six 8-byte pointers, so 48 bytes.
static_assert(sizeof(efi_simple_text_input_ex_protocol) == 48);
