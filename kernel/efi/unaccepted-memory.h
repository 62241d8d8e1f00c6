#pragma once
// Unaccepted memory on the EFI road. This image cannot accept memory, so it boots only where
// the firmware hands over none: the table of unaccepted memory is then not needed.

#include <cstdint>

#include "kernel/efi/memory-map.h"
#include "platform/efi/types.h"

inline constexpr efi_guid UNACCEPTED_MEMORY_TABLE_GUID = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

// EFI_SUCCESS when the map has no unaccepted memory and the firmware no table of it; else
// "Unaccepted memory is not supported by this image" and EFI_UNSUPPORTED.
efi_status install_unaccepted_table(uint64_t descriptor_count, const memory_map_record* map);

// Called by the e820 conversion, after boot services have ended, for a range of unaccepted
// memory. This image can neither accept nor record it, so it halts.
void note_unaccepted_range(uint64_t start, uint64_t end);
