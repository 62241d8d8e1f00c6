#pragma once
// A graphics output protocol with a list of modes: QueryMode hands out pool copies of a mode's
// information, SetMode switches the current mode. Blt is not modelled and answers
// EFI_UNSUPPORTED.

#include <vector>

#include "platform/efi/protocol/graphics-output.h"
#include "test/fake-firmware/handles.h"

struct fake_graphics_output {
  efi_graphics_output_protocol proto{};  // first: the protocol pointer is the wrapper's address
  efi_graphics_output_protocol_mode mode{};
  std::vector<efi_graphics_output_mode_information> modes;  // one 1024x768 BGR mode by default
  std::vector<uint32_t> set_mode_calls;

  fake_graphics_output();
  fake_graphics_output(const fake_graphics_output&) = delete;
  fake_graphics_output& operator=(const fake_graphics_output&) = delete;

  // Registers the protocol on its own handle.
  void install(fake_handles& handles);
  // The same on the handle database installed in fw.
  void install(fake_firmware& fw) { install(fw.handle_database()); }

  fake_firmware* firmware = nullptr;  // the pool its answers come from
};
