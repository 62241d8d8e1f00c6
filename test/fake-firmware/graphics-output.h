#pragma once
// A graphics output protocol with a list of modes: QueryMode hands out pool copies of a mode's
// information, SetMode switches the current mode. Blt fills or copies into a screen of the
// current mode's size and refuses, as the firmware does, a rectangle that leaves the screen.

#include <vector>

#include "platform/efi/protocol/graphics-output.h"
#include "test/fake-firmware/handles.h"

struct fake_graphics_output {
  efi_graphics_output_protocol proto{};  // first: the protocol pointer is the wrapper's address
  efi_graphics_output_protocol_mode mode{};
  std::vector<efi_graphics_output_mode_information> modes;  // one 1024x768 BGR mode by default
  std::vector<uint32_t> set_mode_calls;
  // SetMode answers this, switching nothing, when it is not EFI_SUCCESS.
  efi_status set_mode_status = EFI_SUCCESS;
  // QueryMode of these modes fails with EFI_DEVICE_ERROR.
  std::vector<uint32_t> failing_queries;
  // The current mode's pixels, row by row, as Blt leaves them (resized by SetMode).
  std::vector<efi_graphics_output_blt_pixel> screen;
  size_t blt_calls = 0;

  fake_graphics_output();
  fake_graphics_output(const fake_graphics_output&) = delete;
  fake_graphics_output& operator=(const fake_graphics_output&) = delete;

  // Registers the protocol on its own handle.
  void install(fake_handles& handles);
  // The same on the handle database installed in fw.
  void install(fake_firmware& fw) { install(fw.handle_database()); }

  // Makes mode the current one without a SetMode call (the mode the firmware started in).
  void set_current(uint32_t mode_number);

  fake_firmware* firmware = nullptr;  // the pool its answers come from
};
