#pragma once
// The firmware's devicetree fixup protocol on a handle of its own, answering from a script: each
// call takes the next answer (a status, and the room it asks for with EFI_BUFFER_TOO_SMALL);
// calls past the script succeed. Every call is recorded with what the buffer held.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/efi/devicetree.h"
#include "test/fake-firmware/handles.h"

struct fake_dt_fixup {
  efi_dt_fixup_protocol proto{};  // first: the protocol pointer is the piece's address

  struct answer {
    efi_status status;
    size_t needed = 0;  // written to *BufferSize when status is EFI_BUFFER_TOO_SMALL
  };
  std::vector<answer> script;
  // A successful call writes this byte into the last byte of the room it was given, as a
  // visible fixup that leaves the blob's own bytes alone.
  uint8_t fixup_mark = 0xf1;

  struct call {
    uint64_t fdt;
    size_t buffer_size;
    uint32_t flags;
    std::vector<uint8_t> first_bytes;  // the buffer's first 8 bytes as the call found them
  };
  std::vector<call> calls;
  efi_handle handle = nullptr;

  fake_dt_fixup();
  explicit fake_dt_fixup(fake_handles& handles) : fake_dt_fixup() { install(handles); }
  fake_dt_fixup(const fake_dt_fixup&) = delete;
  fake_dt_fixup& operator=(const fake_dt_fixup&) = delete;

  void install(fake_handles& handles);
  void install(fake_firmware& fw) { install(fw.handle_database()); }
};
