#pragma once
// The GUID partition table as it lies on disk: little-endian fields at fixed offsets of the
// header block and of each entry, read byte by byte (entries need not be aligned).

#include <cstddef>
#include <cstdint>

#include "platform/efi/types.h"

inline constexpr char GPT_SIGNATURE[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr uint32_t GPT_REVISION_1_0 = 0x00010000;
// The bytes read for a header: HeaderSize may be anything up to this.
constexpr size_t GPT_HEADER_BLOCK_SIZE = 512;
constexpr uint32_t GPT_HEADER_SIZE_MIN = 92;

// Header field offsets.
constexpr size_t GPT_HEADER_SIGNATURE = 0;
constexpr size_t GPT_HEADER_REVISION = 8;
constexpr size_t GPT_HEADER_HEADER_SIZE = 12;
constexpr size_t GPT_HEADER_HEADER_CRC32 = 16;
constexpr size_t GPT_HEADER_MY_LBA = 24;
constexpr size_t GPT_HEADER_ALTERNATE_LBA = 32;
constexpr size_t GPT_HEADER_FIRST_USABLE_LBA = 40;
constexpr size_t GPT_HEADER_LAST_USABLE_LBA = 48;
constexpr size_t GPT_HEADER_DISK_GUID = 56;
constexpr size_t GPT_HEADER_PARTITION_ENTRY_LBA = 72;
constexpr size_t GPT_HEADER_NUMBER_OF_PARTITION_ENTRIES = 80;
constexpr size_t GPT_HEADER_SIZE_OF_PARTITION_ENTRY = 84;
constexpr size_t GPT_HEADER_PARTITION_ENTRY_ARRAY_CRC32 = 88;
static_assert(GPT_HEADER_PARTITION_ENTRY_ARRAY_CRC32 + 4 == GPT_HEADER_SIZE_MIN);

// Entry field offsets; an entry is at least this long and a multiple of it.
constexpr uint32_t GPT_ENTRY_SIZE_MIN = 128;
constexpr size_t GPT_ENTRY_PARTITION_TYPE_GUID = 0;
constexpr size_t GPT_ENTRY_UNIQUE_PARTITION_GUID = 16;
constexpr size_t GPT_ENTRY_STARTING_LBA = 32;
constexpr size_t GPT_ENTRY_ENDING_LBA = 40;

// The EFI system partition's type.
inline constexpr efi_guid GPT_ESP_GUID = {0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};
