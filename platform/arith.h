#pragma once
// Size arithmetic both deliverables share: how many pages hold a byte count, and rounding up to
// the 4-byte alignment of cpio records and joined initrd parts. Each is exact for every input:
// none can wrap.

#include <cstddef>
#include <cstdint>

#include "platform/efi/types.h"

// The number of EFI pages that hold n bytes.
constexpr uint64_t pages_for_bytes(uint64_t n) {
  return n / EFI_PAGE_SIZE + (n % EFI_PAGE_SIZE != 0);
}
static_assert(pages_for_bytes(0) == 0 && pages_for_bytes(1) == 1);
static_assert(pages_for_bytes(EFI_PAGE_SIZE) == 1 && pages_for_bytes(EFI_PAGE_SIZE + 1) == 2);
static_assert(pages_for_bytes(UINT64_MAX) == UINT64_MAX / EFI_PAGE_SIZE + 1);

// n rounded up to a multiple of 4 in *out; false (and *out untouched) when that does not fit.
constexpr bool round_up_4(size_t n, size_t* out) {
  if (n > SIZE_MAX - 3)
    return false;
  *out = (n + 3) & ~size_t{3};
  return true;
}
