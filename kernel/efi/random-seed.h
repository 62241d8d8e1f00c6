#pragma once
// Fresh entropy for the kernel proper: the firmware RNG, the "RandomSeed" variable and an
// earlier boot stage's seed table, merged into a new random-seed configuration table.

#include <cstdint>

#include "kernel/efi/byte-reader.h"
#include "platform/efi/types.h"

inline constexpr uint32_t RANDOM_SEED_RNG_BYTES = 32;
// An earlier stage's table larger than this is not merged (nor wiped).
inline constexpr uint32_t RANDOM_SEED_EARLIER_MAX = 512;

// Installs a new table of, in order: 32 RNG bytes, the variable's bytes (the variable is then
// deleted), the earlier table's bytes (that table is then wiped and freed). Failures are
// warnings and leave an earlier table in place. EFI_NOT_FOUND when there is nothing to gather.
efi_status publish_random_seed();

// The seed bytes of an earlier stage's table (its u32 size, then the seed) into *out_seed; false
// when it declares more than RANDOM_SEED_EARLIER_MAX bytes or more than the span holds, and such
// a table takes no part in the merge.
bool random_seed_earlier_bytes(byte_span table, byte_span* out_seed);
