#pragma once
// The firmware's memory-acceptance protocol: a loader that can accept memory itself asks the
// firmware to leave unaccepted memory unaccepted when boot services end.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID = {
    0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};

struct efi_memory_acceptance_protocol {
  efi_status(EFIAPI* AllowUnacceptedMemory)(efi_memory_acceptance_protocol* self);
};
