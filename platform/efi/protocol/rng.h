#pragma once
// The firmware's random number generator.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};

using efi_rng_algorithm = efi_guid;

struct efi_rng_protocol {
  efi_status(EFIAPI* GetInfo)(efi_rng_protocol* self, size_t* rng_algorithm_list_size,
                              efi_rng_algorithm* rng_algorithm_list);
  // A null algorithm asks for the firmware's default.
  efi_status(EFIAPI* GetRNG)(efi_rng_protocol* self, const efi_rng_algorithm* rng_algorithm, size_t rng_value_length,
                             uint8_t* rng_value);
};
static_assert(sizeof(efi_rng_protocol) == 16);

// Unconditioned bytes from the entropy source.
inline constexpr efi_rng_algorithm EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
