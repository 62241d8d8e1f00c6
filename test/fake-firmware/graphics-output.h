#pragma once
// A graphics output protocol with a list of modes: QueryMode hands out pool copies of a mode's
// information, SetMode switches the current mode. Blt works on a frame of the current mode's
// size and refuses, as firmware does, any rectangle that does not lie wholly on the screen.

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

  // The screen Blt draws on, row after row, sized to the current mode (by SetMode, or at the first
  // Blt).
  std::vector<efi_graphics_output_blt_pixel> frame;
  struct blt_call {
    efi_graphics_output_blt_operation operation;
    size_t source_x, source_y, destination_x, destination_y, width, height, delta;
  };
  std::vector<blt_call> blt_calls;  // every Blt, refused ones included
  efi_graphics_output_blt_pixel pixel(size_t x, size_t y) const;
};
