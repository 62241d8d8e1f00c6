// The memory-encryption state: the entry-mask bit and the guest's status word. Initialised data,
// because the 32-bit entry writes them before the self-copy. The paging depth beside them lives
// with the paging switch (trampoline.cc).

#include <cstdint>

#include "kernel/decompressor/identity-map.h"

[[gnu::section(".data")]] uint64_t encryption_mask = 0;
[[gnu::section(".data")]] uint64_t guest_encryption_status = 0;
