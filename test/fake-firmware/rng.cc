/*
 * Answers GetRNG from the settings of a fake_rng, found by casting the protocol pointer. Calls are
 * recorded before the checks, so refused ones count too.
 */
#include "test/fake-firmware/rng.h"

namespace {

efi_status EFIAPI fake_get_rng(efi_rng_protocol* self, const efi_rng_algorithm* algorithm, size_t length,
                               uint8_t* value) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* rng = reinterpret_cast<fake_rng*>(self);
  rng->calls++;
  bool raw = algorithm != nullptr;
  rng->raw_requested.push_back(raw);
  if (!value)
    return EFI_INVALID_PARAMETER;
  if (raw && (!efi_guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW) || !rng->raw_supported))
    return EFI_UNSUPPORTED;
  if (rng->status != EFI_SUCCESS) {
    if (rng->scribble_on_failure)
      for (size_t i = 0; i < length; i++)
        value[i] = 0xa5;
    return rng->status;
  }
  // Configured bytes restart at index 0 in each call, while the generated stream continues: after
  // 3 bytes from 0x40, the next call begins with 0x43. Failed calls do not advance it.
  for (size_t i = 0; i < length; i++)
    value[i] = rng->bytes.empty() ? static_cast<uint8_t>(rng->first_byte + rng->bytes_given + i)
                                  : rng->bytes[i % rng->bytes.size()];
  rng->bytes_given += length;
  return EFI_SUCCESS;
}

}  // namespace

fake_rng::fake_rng() {
  static_assert(offsetof(fake_rng, proto) == 0);
  proto.GetRNG = fake_get_rng;
}

void fake_rng::install(fake_handles& handles) {
  handle = handles.add(EFI_RNG_PROTOCOL_GUID, &proto);
}
