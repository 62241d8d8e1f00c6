#include "test/fake-firmware/dt-fixup.h"

#include <cstring>

namespace {

efi_status EFIAPI fake_dt_fixup_call(efi_dt_fixup_protocol* self, void* fdt, size_t* buffer_size, uint32_t flags) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* piece = reinterpret_cast<fake_dt_fixup*>(self);
  if (!fdt || !buffer_size)
    return EFI_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(fdt);
  piece->calls.push_back({reinterpret_cast<uintptr_t>(fdt), *buffer_size, flags,
                          std::vector<uint8_t>(bytes, bytes + (*buffer_size < 8 ? *buffer_size : 8))});
  const size_t n = piece->calls.size();
  const fake_dt_fixup::answer a = n <= piece->script.size() ? piece->script[n - 1] : fake_dt_fixup::answer{EFI_SUCCESS};
  if (a.status == EFI_BUFFER_TOO_SMALL) {
    *buffer_size = a.needed;
    return a.status;
  }
  if (a.status == EFI_SUCCESS && *buffer_size > 0)
    static_cast<uint8_t*>(fdt)[*buffer_size - 1] = piece->fixup_mark;
  return a.status;
}

}  // namespace

fake_dt_fixup::fake_dt_fixup() {
  static_assert(offsetof(fake_dt_fixup, proto) == 0);
  proto.Revision = 0x00010000;
  proto.Fixup = fake_dt_fixup_call;
}

void fake_dt_fixup::install(fake_handles& handles) {
  handle = handles.add(EFI_DT_FIXUP_PROTOCOL_GUID, &proto);
}
