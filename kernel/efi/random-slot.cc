// Slots are aligned starts inside conventional memory; the seed scales onto their total, so
// every slot is equally likely and a seed of 0 takes the lowest slot of the first region.

#include "kernel/efi/random-slot.h"

#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-owner.h"
#include "kernel/efi/page-allocation.h"
#include "kernel/efi/stub-options.h"
#include "platform/arith.h"
#include "platform/efi/status.h"

namespace {

// The first aligned start and the slot count of one descriptor. Every step is checked: a
// firmware range that wraps, or an alignment that would carry past 2^64, gives no slot.
uint64_t slot_range(const efi_memory_descriptor& d, const slot_request& r, uint64_t* out_first) {
  if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0 ||
      ((d.Attribute & EFI_MEMORY_SP) != 0 && r.soft_reserve_enabled))
    return 0;
  if (d.NumberOfPages == 0 || d.NumberOfPages > (UINT64_MAX >> EFI_PAGE_SHIFT))
    return 0;
  uint64_t last_offset = (d.NumberOfPages << EFI_PAGE_SHIFT) - 1;
  if (d.PhysicalStart > UINT64_MAX - last_offset)
    return 0;
  uint64_t region_end = d.PhysicalStart + last_offset;
  if (region_end > r.highest)
    region_end = r.highest;
  if (region_end < r.size)
    return 0;
  uint64_t mask = r.alignment - 1;
  uint64_t first = d.PhysicalStart > r.lowest ? d.PhysicalStart : r.lowest;
  if (first > UINT64_MAX - mask)
    return 0;
  first = (first + mask) & ~mask;
  uint64_t last = (region_end - (r.size - 1)) & ~mask;
  if (last < first)
    return 0;
  *out_first = first;
  return (last - first) / r.alignment + 1;
}

bool takes_part(const efi_memory_descriptor& d, bool mirrored_only) {
  return !mirrored_only || (d.Attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
}

}  // namespace

uint64_t descriptor_slot_count(const efi_memory_descriptor& d, const slot_request& request) {
  uint64_t first = 0;
  return slot_range(d, request, &first);
}

efi_status pick_random_slot(const memory_map_view& map, const slot_request& request, uint32_t seed,
                            uint64_t* out_address) {
  uint64_t total = 0;
  uint64_t mirrored_total = 0;
  for (uint64_t i = 0; i < map.count(); i++) {
    efi_memory_descriptor d = map.at(i);
    uint64_t slots = descriptor_slot_count(d, request);
    if (slots > UINT64_MAX - total)
      return EFI_LOAD_ERROR;
    total += slots;
    if ((d.Attribute & EFI_MEMORY_MORE_RELIABLE) != 0)
      mirrored_total += slots;
  }
  bool mirrored_only = mirrored_total != 0;
  if (mirrored_only)
    total = mirrored_total;
  if (total == 0)
    return EFI_OUT_OF_RESOURCES;

  // 32 x 64 bits: the product needs up to 96, and the result is below total.
  uint64_t target = static_cast<uint64_t>((static_cast<unsigned __int128>(seed) * total) >> 32);
  for (uint64_t i = 0; i < map.count(); i++) {
    efi_memory_descriptor d = map.at(i);
    if (!takes_part(d, mirrored_only))
      continue;
    uint64_t first = 0;
    uint64_t slots = slot_range(d, request, &first);
    if (target < slots) {
      *out_address = first + target * request.alignment;
      return EFI_SUCCESS;
    }
    target -= slots;
  }
  return EFI_OUT_OF_RESOURCES;
}

efi_status place_at_random_slot(uint64_t size, uint64_t alignment, pages_owner* out_region, uint32_t seed,
                                efi_memory_type memory_type, uint64_t lowest, uint64_t highest) {
  if (alignment < EFI_PAGE_SIZE)
    alignment = EFI_PAGE_SIZE;
  // A size of 0 would make the last start (end - (size - 1)) wrap past the region.
  if (size == 0 || (alignment & (alignment - 1)) != 0 || size > PAGE_SPAN_SIZE_MAX)
    return EFI_INVALID_PARAMETER;
  uint64_t pages = pages_for_bytes(size);
  if (lowest == 0)
    lowest = alignment;

  memory_map_owner map;
  efi_status s = fetch_memory_map(false, &map);
  if (s != EFI_SUCCESS)
    return s;

  slot_request request{pages * EFI_PAGE_SIZE, alignment, lowest, highest, soft_reserve_enabled()};
  uint64_t address = 0;
  s = pick_random_slot(memory_map_view_of(map.get()), request, seed, &address);
  if (s != EFI_SUCCESS)
    return s;
  s = efi_allocate_pages(AllocateAddress, memory_type, pages, &address);
  if (s != EFI_SUCCESS)
    return s;
  *out_region = pages_owner{address, pages_free{size}};
  return EFI_SUCCESS;
}
