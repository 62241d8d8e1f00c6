#pragma once
// The firmware variable read of the EFI side.

#include <cstddef>
#include <cstdint>

#include "platform/efi/types.h"

// GetVariable of the runtime services: out_attributes may be null; *inout_size is the room in
// data on entry and the variable's size on return (also with EFI_BUFFER_TOO_SMALL, when data
// may be null). Returns the firmware's status.
efi_status read_firmware_variable(const char16_t* name, const efi_guid& vendor, uint32_t* out_attributes,
                                  size_t* inout_size, void* data);
