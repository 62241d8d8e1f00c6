/*
 * Hands out a predictable byte stream through GetRNG that continues from call to call.
 */
#include "test/fake-firmware/kernel-rng.h"

fake_kernel_rng::fake_kernel_rng(fake_kernel_handles& handles) {
  wrapper_.proto.GetRNG = get_rng;
  wrapper_.fake = this;
  handle = handles.add(EFI_RNG_PROTOCOL_GUID, &wrapper_.proto);
}

efi_status EFIAPI fake_kernel_rng::get_rng(efi_rng_protocol* self, const efi_rng_algorithm* algorithm, size_t length,
                                           uint8_t* value) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_kernel_rng& f = *reinterpret_cast<wrapper*>(self)->fake;
  bool raw = algorithm != nullptr;
  // Any non-null algorithm counts as raw here, and refused calls are logged too.
  f.raw_requested.push_back(raw);
  if (!value)
    return EFI_INVALID_PARAMETER;
  if (raw && (!efi_guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW) || !f.raw_supported))
    return EFI_UNSUPPORTED;
  if (f.status != EFI_SUCCESS)
    return f.status;
  // With first_byte 0x40, a 4-byte call yields 0x40 to 0x43 and the next one starts at 0x44;
  // failed calls do not advance the stream.
  for (size_t i = 0; i < length; i++)
    value[i] = static_cast<uint8_t>(f.first_byte + f.bytes_given + i);
  f.bytes_given += length;
  return EFI_SUCCESS;
}
