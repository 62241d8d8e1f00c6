#include "test/fake-firmware/rng.h"

namespace {

efi_status EFIAPI fake_get_rng(efi_rng_protocol* self, const efi_rng_algorithm*, size_t length, uint8_t* value) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* rng = reinterpret_cast<fake_rng*>(self);
  rng->calls++;
  if (!value)
    return EFI_INVALID_PARAMETER;
  if (rng->status != EFI_SUCCESS) {
    if (rng->scribble_on_failure)
      for (size_t i = 0; i < length; i++)
        value[i] = 0xa5;
    return rng->status;
  }
  for (size_t i = 0; i < length; i++)
    value[i] = rng->bytes.empty() ? 0 : rng->bytes[i % rng->bytes.size()];
  return EFI_SUCCESS;
}

}  // namespace

fake_rng::fake_rng() {
  static_assert(offsetof(fake_rng, proto) == 0);
  proto.GetRNG = fake_get_rng;
}

void fake_rng::install(fake_handles& handles) { handles.add(this, EFI_RNG_PROTOCOL_GUID, &proto); }
