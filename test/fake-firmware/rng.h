#pragma once
// The RNG protocol on a handle of its own: configured bytes, or a deterministic stream, or a
// configured failure; the algorithm of every call recorded and the raw algorithm optionally
// refused.

#include <cstdint>
#include <vector>

#include "platform/efi/protocol/rng.h"
#include "test/fake-firmware/handles.h"

struct fake_rng {
  efi_rng_protocol proto{};  // first: the protocol pointer is the wrapper's address
  // Repeated as needed; when empty, byte i of the stream is first_byte + i (mod 256), counted
  // over all calls that succeed.
  std::vector<uint8_t> bytes;
  uint8_t first_byte = 0x40;
  bool raw_supported = true;
  efi_status status = EFI_SUCCESS;  // answered by every GetRNG when set
  bool scribble_on_failure = true;  // a failing RNG may still have written into the buffer
  size_t calls = 0;
  // Per call: true when the raw algorithm was asked for, false for the default (null).
  std::vector<bool> raw_requested;
  uint64_t bytes_given = 0;
  efi_handle handle = nullptr;

  fake_rng();
  // Installs at once.
  explicit fake_rng(fake_handles& handles) : fake_rng() { install(handles); }
  fake_rng(const fake_rng&) = delete;
  fake_rng& operator=(const fake_rng&) = delete;

  // Registers the protocol on a handle of its own.
  void install(fake_handles& handles);
  // The same on the handle database installed in fw.
  void install(fake_firmware& fw) { install(fw.handle_database()); }
};
