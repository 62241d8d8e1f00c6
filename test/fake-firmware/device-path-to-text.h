#pragma once
// The device-path-to-text protocol. Present only when installed; it renders the node kinds the
// stub meets the way firmware does: nodes joined by "/", instances by ",", file-path nodes as
// their name, and Path(type,subtype,hex) for kinds it has no name for.

#include <cstddef>

#include "platform/efi/protocol/device-path-to-text.h"
#include "test/fake-firmware/handles.h"

struct fake_device_path_to_text {
  efi_device_path_to_text_protocol proto{};  // first: the protocol pointer is the wrapper's address
  bool refuse = false;                       // answer null, as firmware does when it runs out of memory
  size_t calls = 0;
  bool last_display_only = true;
  bool last_allow_shortcuts = true;

  fake_device_path_to_text();
  ~fake_device_path_to_text();
  fake_device_path_to_text(const fake_device_path_to_text&) = delete;
  fake_device_path_to_text& operator=(const fake_device_path_to_text&) = delete;

  // Registers the protocol on its own handle.
  void install(fake_handles& handles);
  // The same on the handle database installed in fw.
  void install(fake_firmware& fw) { install(fw.handle_database()); }

  fake_firmware* firmware = nullptr;  // the pool its answers come from
};
