#pragma once
// Block I/O: the medium behind a disk or partition handle, read in whole blocks.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_BLOCK_IO_PROTOCOL_GUID = {
    0x964e5b21, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// The booleans are single bytes that firmware may fill with any value: read them as bytes.
struct efi_block_io_media {
  uint32_t MediaId;
  uint8_t RemovableMedia;
  uint8_t MediaPresent;
  uint8_t LogicalPartition;
  uint8_t ReadOnly;
  uint8_t WriteCaching;
  uint32_t BlockSize;
  uint32_t IoAlign;
  uint64_t LastBlock;
  // Revision 2 and later.
  uint64_t LowestAlignedLba;
  uint32_t LogicalBlocksPerPhysicalBlock;
  uint32_t OptimalTransferLengthGranularity;
};
static_assert(sizeof(efi_block_io_media) == 48);
static_assert(offsetof(efi_block_io_media, BlockSize) == 12);
static_assert(offsetof(efi_block_io_media, LastBlock) == 24);

struct efi_block_io_protocol {
  uint64_t Revision;
  efi_block_io_media* Media;
  efi_status(EFIAPI* Reset)(efi_block_io_protocol* self, bool extended_verification);
  efi_status(EFIAPI* ReadBlocks)(efi_block_io_protocol* self, uint32_t media_id, uint64_t lba, size_t buffer_size,
                                 void* buffer);
  efi_status(EFIAPI* WriteBlocks)(efi_block_io_protocol* self, uint32_t media_id, uint64_t lba, size_t buffer_size,
                                  const void* buffer);
  efi_status(EFIAPI* FlushBlocks)(efi_block_io_protocol* self);
};
static_assert(sizeof(efi_block_io_protocol) == 48);
