/*
 * Answers GetKeyboardLayout from the bytes and statuses held in the object, which doubles as the
 * handle its protocol is registered on, so it has to outlive that registration.
 */
#include "test/fake-firmware/hii-database.h"

#include <cstring>

namespace {

efi_status EFIAPI fake_get_keyboard_layout(efi_hii_database_protocol* self, const efi_guid* key_guid,
                                           uint16_t* layout_length, efi_hii_keyboard_layout* layout) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* h = reinterpret_cast<fake_hii_database*>(self);
  h->calls++;
  // Only the current layout is modelled.
  if (key_guid || !layout_length)
    return EFI_INVALID_PARAMETER;
  if (h->layout.empty())
    return EFI_NOT_FOUND;
  // A null layout takes this path whatever length is given. With a 300-byte layout, a call with
  // length 0 gets 300 back.
  if (*layout_length < h->layout.size() || !layout) {
    *layout_length = static_cast<uint16_t>(h->layout.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked after the size query, so a set failure reaches only the fetch itself.
  if (h->fetch_status != EFI_SUCCESS)
    return h->fetch_status;
  std::memcpy(layout, h->layout.data(), h->layout.size());
  *layout_length = h->fetch_length.value_or(static_cast<uint16_t>(h->layout.size()));
  return EFI_SUCCESS;
}

}  // namespace

fake_hii_database::fake_hii_database() {
  // The callback casts the protocol pointer straight back to the object, which holds only at
  // offset 0.
  static_assert(offsetof(fake_hii_database, proto) == 0);
  proto.GetKeyboardLayout = fake_get_keyboard_layout;
}

void fake_hii_database::install(fake_handles& handles) {
  handles.add(this, EFI_HII_DATABASE_PROTOCOL_GUID, &proto);
}
