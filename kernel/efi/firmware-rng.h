#pragma once
// Random bytes from the firmware's RNG protocol.

#include <cstddef>
#include <cstdint>

#include "platform/efi/types.h"

// count bytes into buffer with the firmware's default algorithm. The status of LocateProtocol
// or of GetRNG, whichever failed, else EFI_SUCCESS.
efi_status rng_protocol_bytes(size_t count, uint8_t* buffer);
