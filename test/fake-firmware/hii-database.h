#pragma once
// An HII database that knows one keyboard layout: GetKeyboardLayout answers the size query with
// EFI_BUFFER_TOO_SMALL and then copies the layout's bytes. A test can make the fetch fail or
// report another length than it copied.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/efi/protocol/hii-database.h"
#include "test/fake-firmware/handles.h"

struct fake_hii_database {
  efi_hii_database_protocol proto{};      // first: the protocol pointer is the wrapper's address
  std::vector<uint8_t> layout;            // the current layout's bytes
  efi_status fetch_status = EFI_SUCCESS;  // what the call with a large enough buffer answers
  std::optional<uint16_t> fetch_length;   // the length that call reports, when not the layout's
  size_t calls = 0;

  fake_hii_database();
  fake_hii_database(const fake_hii_database&) = delete;
  fake_hii_database& operator=(const fake_hii_database&) = delete;

  // Registers the protocol on its own handle.
  void install(fake_handles& handles);
  void install(fake_firmware& fw) { install(fw.handle_database()); }
};
