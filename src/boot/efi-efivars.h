#pragma once
// Firmware variables: writing raw and UTF-16 values and reading a variable of any size. Nothing
// here logs; every status is the firmware's.

#include <cstddef>
#include <cstdint>

#include "platform/efi/runtime-services.h"
#include "platform/efi/status.h"
#include "src/boot/util.h"

// Every variable whose name begins with "Loader" or "Stub" lives under this vendor.
inline constexpr efi_guid LOADER_VENDOR_GUID = {
    0x4a67b082, 0x0a4c, 0x41cf, {0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f}};

// SetVariable with the given attributes. buf may be null only when size is 0 (an assertion); a
// size of 0 deletes the variable.
efi_status efivar_set_raw(const efi_guid* vendor, const char16_t* name, const void* buf, size_t size,
                          uint32_t attributes);

// Sets a UTF-16 string variable, NUL included, with boot-service and runtime access. A null
// value deletes the variable.
efi_status efivar_set_str16(const efi_guid* vendor, const char16_t* name, const char16_t* value);

// Reads a variable of any size into a new pool allocation. Each out-parameter may be null.
// On success *out_data holds the value (nothing for an empty variable). On failure (EFI_NOT_FOUND
// when the variable is not set, EFI_BUFFER_TOO_SMALL when it grew between the size query and the
// read, or any other firmware status) no out-parameter is written and nothing stays allocated.
efi_status efivar_read_raw(const efi_guid* vendor, const char16_t* name, uint32_t* out_attributes,
                           pool_ptr<uint8_t>* out_data, size_t* out_size);
