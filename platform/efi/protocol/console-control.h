#pragma once
// The legacy console-control protocol: switches the screen between text and graphics.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_CONSOLE_CONTROL_PROTOCOL_GUID = {
    0xf42f7782, 0x012e, 0x4c12, {0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21}};

enum efi_console_control_screen_mode : uint32_t {
  EfiConsoleControlScreenText = 0,
  EfiConsoleControlScreenGraphics = 1,
  EfiConsoleControlScreenMaxValue = 2,
};

struct efi_console_control_protocol {
  // graphics_exists and std_in_locked may be null when the caller does not want them.
  efi_status(EFIAPI* GetMode)(efi_console_control_protocol* self, efi_console_control_screen_mode* mode,
                              bool* graphics_exists, bool* std_in_locked);
  efi_status(EFIAPI* SetMode)(efi_console_control_protocol* self, efi_console_control_screen_mode mode);
  efi_status(EFIAPI* LockStdIn)(efi_console_control_protocol* self, char16_t* password);
};
static_assert(offsetof(efi_console_control_protocol, SetMode) == 8);
static_assert(sizeof(efi_console_control_protocol) == 24);
