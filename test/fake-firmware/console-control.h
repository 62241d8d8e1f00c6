#pragma once
// The legacy console-control protocol: a screen mode that GetMode reports and SetMode changes,
// with failures a test can inject and every SetMode recorded.

#include <functional>
#include <vector>

#include "platform/efi/protocol/console-control.h"
#include "test/fake-firmware/handles.h"

struct fake_console_control {
  efi_console_control_protocol proto{};  // first: the protocol pointer is the wrapper's address
  efi_console_control_screen_mode mode = EfiConsoleControlScreenText;
  bool graphics_exists = true;
  efi_status get_mode_status = EFI_SUCCESS;
  efi_status set_mode_status = EFI_SUCCESS;  // a failing SetMode leaves the mode as it was
  size_t get_mode_calls = 0;
  std::vector<efi_console_control_screen_mode> set_mode_calls;
  // Runs inside each SetMode, before the mode changes (say, to see what happened before it).
  std::function<void(efi_console_control_screen_mode)> on_set_mode;

  fake_console_control();
  fake_console_control(const fake_console_control&) = delete;
  fake_console_control& operator=(const fake_console_control&) = delete;

  // Registers the protocol on its own handle.
  void install(fake_handles& handles);
  // The same on the handle database installed in fw.
  void install(fake_firmware& fw) { install(fw.handle_database()); }
};
