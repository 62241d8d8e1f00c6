#pragma once
// The RNG protocol: hands out configured bytes, or fails with a configured status.

#include <cstdint>
#include <vector>

#include "platform/efi/protocol/rng.h"
#include "test/fake-firmware/handles.h"

struct fake_rng {
  efi_rng_protocol proto{};  // first: the protocol pointer is the wrapper's address
  std::vector<uint8_t> bytes;  // repeated as needed
  efi_status status = EFI_SUCCESS;
  bool scribble_on_failure = true;  // a failing RNG may still have written into the buffer
  size_t calls = 0;

  fake_rng();
  fake_rng(const fake_rng&) = delete;
  fake_rng& operator=(const fake_rng&) = delete;

  // Registers the protocol on its own handle.
  void install(fake_handles& handles);
};
