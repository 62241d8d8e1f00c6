#pragma once
// Page allocation of the EFI side: loader-data pages below an address limit, handed out as
// owners that free them.

#include <cstdint>

#include "kernel/efi/efi-owner.h"
#include "platform/efi/types.h"

// The largest byte count whose whole pages still end within 64 bits.
inline constexpr uint64_t PAGE_SPAN_SIZE_MAX = UINT64_MAX - (EFI_PAGE_SIZE - 1);

// size bytes, taken up to whole pages, of loader-data memory ending at or below highest (and
// below 4 GiB on 32-bit firmware), page-aligned and no more. *out_pages holds them on success
// and is untouched otherwise. The firmware's status; EFI_OUT_OF_RESOURCES without asking it
// when the size is above PAGE_SPAN_SIZE_MAX or no page lies below the limit.
efi_status allocate_pages_below(uint64_t size, uint64_t highest, pages_owner* out_pages);
