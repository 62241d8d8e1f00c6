// Loader-data pages below a limit. No alignment beyond the page: callers that need more
// allocate at an address of their own choosing.

#include "kernel/efi/page-allocation.h"

#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-globals.h"
#include "platform/arith.h"
#include "platform/efi/status.h"

namespace {

constexpr uint64_t BELOW_4G = 0xffffffff;

}  // namespace

efi_status allocate_pages_below(uint64_t size, uint64_t highest, pages_owner* out_pages) {
  if (efi_state.firmware_is_32bit && highest > BELOW_4G)
    highest = BELOW_4G;
  // The last byte of the last whole page at or below the limit. A limit inside the first page
  // leaves no page at all (and would otherwise wrap to "no limit").
  if (highest < EFI_PAGE_SIZE - 1)
    return EFI_OUT_OF_RESOURCES;
  uint64_t last = highest == UINT64_MAX ? UINT64_MAX : ((highest + 1) & ~uint64_t{EFI_PAGE_SIZE - 1}) - 1;
  if (size > PAGE_SPAN_SIZE_MAX)
    return EFI_OUT_OF_RESOURCES;
  efi_physical_address address = last;
  efi_status s = efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for_bytes(size), &address);
  if (s != EFI_SUCCESS)
    return s;
  *out_pages = pages_owner{address, pages_free{size}};
  return EFI_SUCCESS;
}
