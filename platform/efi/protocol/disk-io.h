#pragma once
// Disk I/O: byte-granular reads and writes of a medium, on top of its Block I/O.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_DISK_IO_PROTOCOL_GUID = {
    0xce345171, 0xba0b, 0x11d2, {0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct efi_disk_io_protocol {
  uint64_t Revision;
  efi_status(EFIAPI* ReadDisk)(efi_disk_io_protocol* self, uint32_t media_id, uint64_t offset, size_t buffer_size,
                               void* buffer);
  efi_status(EFIAPI* WriteDisk)(efi_disk_io_protocol* self, uint32_t media_id, uint64_t offset, size_t buffer_size,
                                const void* buffer);
};
static_assert(sizeof(efi_disk_io_protocol) == 24);
