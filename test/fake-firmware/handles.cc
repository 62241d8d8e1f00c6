#include "test/fake-firmware/handles.h"

namespace {

fake_handles* active = nullptr;

efi_status EFIAPI fake_handle_protocol(efi_handle handle, const efi_guid* protocol, void** interface) {
  if (!protocol || !interface)
    return EFI_INVALID_PARAMETER;
  for (const auto& e : active->entries)
    if (e.handle == handle && efi_guid_equal(e.protocol, *protocol)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  return EFI_UNSUPPORTED;
}

efi_status EFIAPI fake_locate_protocol(const efi_guid* protocol, void*, void** interface) {
  if (!protocol || !interface)
    return EFI_INVALID_PARAMETER;
  for (const auto& e : active->entries)
    if (efi_guid_equal(e.protocol, *protocol)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

}  // namespace

void fake_handles::install(fake_firmware& fw) {
  active = this;
  fw.boot_services.HandleProtocol = fake_handle_protocol;
  fw.boot_services.LocateProtocol = fake_locate_protocol;
}

fake_handles::~fake_handles() {
  if (active == this)
    active = nullptr;
}

void fake_handles::add(efi_handle handle, const efi_guid& protocol, void* interface) {
  entries.push_back({handle, protocol, interface});
}

void* fake_handles::find(efi_handle handle, const efi_guid& protocol) const {
  for (const auto& e : entries)
    if (e.handle == handle && efi_guid_equal(e.protocol, protocol))
      return e.interface;
  return nullptr;
}
