// The paging depth and the encryption state as an image holds them when nothing has set them:
// four levels, no memory encryption. The code that chooses them (the paging switch, the guest
// encryption set-up) defines them itself, and a definition of its own takes precedence over
// these at link time. Initialised data either way: the code before the self-copy writes them.

#include <cstdint>

#include "kernel/decompressor/identity-map.h"

[[gnu::weak, gnu::section(".data")]] uint32_t la57_enabled = 0;
[[gnu::weak, gnu::section(".data")]] uint32_t top_level_shift = 39;
[[gnu::weak, gnu::section(".data")]] uint32_t pml4_table_entries = 1;
[[gnu::weak, gnu::section(".data")]] uint64_t encryption_mask = 0;
[[gnu::weak, gnu::section(".data")]] uint64_t guest_encryption_status = 0;
