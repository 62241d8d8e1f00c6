#pragma once
// The e820 table of the boot parameter page, converted from the final EFI memory map after boot
// services have ended: the first 128 entries in the page, the rest in one extra-data node.

#include <cstdint>

#include "kernel/efi/memory-map.h"
#include "platform/boot-params.h"
#include "platform/efi/types.h"

// The map's descriptors whose count would need a node: with 96 or fewer the page's 128 entries
// leave room for the map to grow by the spare descriptors of fetch_memory_map.
inline constexpr uint64_t E820_PAGE_DESCRIPTORS = BOOT_PARAM_E820_MAX - MEMORY_MAP_SPARE_DESCRIPTORS;

// Bytes of the node for a map of count descriptors; 0 when none is needed.
uint64_t e820_node_size_for(uint64_t count);

// The e820 type of an EFI memory type and attributes; false for types above 15, which give no
// entry.
bool e820_type_of(uint32_t efi_type, uint64_t attributes, bool soft_reserve, uint32_t* out_type);

// Writes the table: extended_memory_kib, the entries (adjacent ranges of one type merged),
// memory_range_count, and beyond 128 entries the node (node_size bytes, may be null when none
// was needed) appended to the page's extra-data chain. EFI_BUFFER_TOO_SMALL when the entries do
// not fit, EFI_INVALID_PARAMETER for a descriptor size that cannot be walked or a range that
// does not fit in 64 bits. Descriptors of unaccepted memory go to note_unaccepted_range.
efi_status e820_from_memory_map(const memory_map_view& map, boot_param_page* page, extra_data_node* node,
                                uint64_t node_size);
