#pragma once
// Unaccepted memory on the EFI road: the table of unaccepted memory, installed for the kernel
// proper before boot services end, and filled while the final memory map becomes the e820 table.

#include <cstdint>

#include "kernel/efi/memory-map.h"
#include "platform/efi/types.h"

inline constexpr efi_guid UNACCEPTED_MEMORY_TABLE_GUID = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

// Adopts the firmware's table, or makes and installs one (EfiACPIReclaimMemory, unit 2 MiB,
// empty bitmap) covering the map's unaccepted memory; EFI_SUCCESS also when there is none. A
// firmware table of another version or of a geometry that cannot be read gives EFI_UNSUPPORTED.
efi_status install_unaccepted_table(uint64_t descriptor_count, const memory_map_record* map);

// Called by the e820 conversion, after boot services have ended, for a range of unaccepted
// memory: the whole units inside the table's coverage are marked for the kernel proper, the rest
// is accepted now. Without a table in use the whole range is accepted now.
void note_unaccepted_range(uint64_t start, uint64_t end);
