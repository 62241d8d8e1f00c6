#pragma once
// Randomised placement of the kernel proper in aligned slots of conventional memory.

#include <cstdint>

#include "kernel/efi/efi-owner.h"
#include "kernel/efi/memory-map.h"
#include "platform/efi/types.h"

// What a slot must satisfy: size and alignment already raised to whole pages, lowest address
// already at least the alignment.
struct slot_request {
  uint64_t size;
  uint64_t alignment;
  uint64_t lowest;
  uint64_t highest;
  bool soft_reserve_enabled;  // specific-purpose memory stays out
};

// The number of aligned starts in the descriptor at which size bytes fit between lowest and
// highest: 0 for anything but conventional memory, hot-pluggable memory, specific-purpose memory
// while it is reserved, and any range that does not fit in 64 bits.
uint64_t descriptor_slot_count(const efi_memory_descriptor& d, const slot_request& request);

// The slot the 32-bit seed picks among all of the map's slots (only the more-reliable ones when
// there are any): *out_address receives its start. EFI_OUT_OF_RESOURCES when there is no slot,
// EFI_LOAD_ERROR when the slot counts of overlapping descriptors add up beyond 64 bits.
efi_status pick_random_slot(const memory_map_view& map, const slot_request& request, uint32_t seed,
                            uint64_t* out_address);

// Allocates size bytes (taken up to whole pages) of memory_type at the slot the seed picks, at
// least alignment-aligned (4 KiB at least) and between lowest (the alignment when 0) and
// highest. *out_region holds the pages on success and is untouched otherwise. The map's fetch status,
// EFI_OUT_OF_RESOURCES when no conventional region can hold the size, EFI_INVALID_PARAMETER for
// a size of 0, an alignment that is no power of two or sizes that do not fit in 64 bits, else
// AllocatePages' status.
efi_status place_at_random_slot(uint64_t size, uint64_t alignment, pages_owner* out_region, uint32_t seed,
                                efi_memory_type memory_type, uint64_t lowest, uint64_t highest);
