// Bytes from the firmware's RNG protocol, default algorithm.

#include "kernel/efi/firmware-rng.h"

#include "kernel/efi/efi-calls.h"
#include "platform/efi/protocol/rng.h"
#include "platform/efi/status.h"

efi_status rng_protocol_bytes(size_t count, uint8_t* buffer) {
  void* found = nullptr;
  efi_status s = efi_locate_protocol(EFI_RNG_PROTOCOL_GUID, &found);
  if (s != EFI_SUCCESS)
    return s;
  if (!found)
    return EFI_NOT_FOUND;
  auto* rng = static_cast<efi_rng_protocol*>(found);
  return efi_rng_get(rng, nullptr, count, buffer);
}
