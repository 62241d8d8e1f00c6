#pragma once
// A firmware RNG protocol: deterministic bytes, the algorithm of every call recorded, and the
// raw algorithm optionally refused. Installed on a handle of its own.

#include <cstdint>
#include <vector>

#include "platform/efi/protocol/rng.h"
#include "platform/efi/status.h"
#include "test/fake-firmware/handles.h"

struct fake_kernel_rng {
  explicit fake_kernel_rng(fake_kernel_handles& handles);

  // Byte i of the stream is first_byte + i (mod 256), counted over all calls that succeed.
  uint8_t first_byte = 0x40;
  bool raw_supported = true;
  // Answered by every GetRNG when set.
  efi_status status = EFI_SUCCESS;
  // Per call: true when the raw algorithm was asked for, false for the default (null).
  std::vector<bool> raw_requested;
  uint64_t bytes_given = 0;

  efi_handle handle = nullptr;

 private:
  struct wrapper {
    efi_rng_protocol proto;  // first: the protocol pointer is the wrapper's address
    fake_kernel_rng* fake;
  };
  wrapper wrapper_{};
  static efi_status EFIAPI get_rng(efi_rng_protocol* self, const efi_rng_algorithm* algorithm, size_t length,
                                   uint8_t* value);
};
