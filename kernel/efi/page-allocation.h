#pragma once
// Page allocation of the EFI side: loader-data pages below an address limit, and their release.

#include <cstdint>

#include "platform/efi/types.h"

// size bytes, taken up to whole pages, of loader-data memory ending at or below highest (and
// below 4 GiB on 32-bit firmware), page-aligned and no more. *out_address receives the start on
// success. The firmware's status; EFI_OUT_OF_RESOURCES without asking it when the size does not
// fit in pages or no page lies below the limit.
efi_status allocate_pages_below(uint64_t size, uint64_t* out_address, uint64_t highest);

// Frees what allocate_pages_below (or another page allocation of that size) gave; nothing for
// size 0.
void release_pages(uint64_t size, uint64_t address);

// Whole pages holding size bytes; false when that does not fit in 64 bits.
bool pages_for_size(uint64_t size, uint64_t* out_pages);
