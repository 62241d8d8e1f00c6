#pragma once
// The random-seed configuration table one boot stage hands to the next: a size, then that many
// seed bytes. Readers treat the size as untrusted. The "RandomSeed" variable lives under the
// same GUID.

#include "platform/efi/types.h"

inline constexpr efi_guid RANDOM_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

struct random_seed_table {
  uint32_t size;
  uint8_t seed[];
};
static_assert(sizeof(random_seed_table) == 4);

// The most seed bytes a reader takes from a table it did not install: the size is outside input,
// and the kernel image refuses larger tables as well.
inline constexpr uint32_t RANDOM_SEED_TABLE_MAX_SIZE = 512;
