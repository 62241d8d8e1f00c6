#pragma once
// The LoadFile2 protocol: a file served by its producer, asked for by device path. The initrd
// travels from a boot loader to the kernel image this way.

#include "platform/efi/device-path.h"
#include "platform/efi/types.h"

inline constexpr efi_guid EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

// buffer_size: in, the room in buffer; out, the file's size. A null buffer or too little room
// answers EFI_BUFFER_TOO_SMALL with the size needed.
struct efi_load_file2_protocol {
  efi_status(EFIAPI* LoadFile)(efi_load_file2_protocol* self, efi_device_path_protocol* file_path, bool boot_policy,
                               size_t* buffer_size, void* buffer);
};
static_assert(sizeof(efi_load_file2_protocol) == 8);
