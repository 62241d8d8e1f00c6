#include "test/fake-firmware/console-control.h"

namespace {

fake_console_control* control_of(efi_console_control_protocol* self) {
  return reinterpret_cast<fake_console_control*>(self);
}

efi_status EFIAPI fake_get_mode(efi_console_control_protocol* self, efi_console_control_screen_mode* mode,
                                bool* graphics_exists, bool* std_in_locked) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_console_control* c = control_of(self);
  c->get_mode_calls++;
  if (!mode)
    return EFI_INVALID_PARAMETER;
  if (c->get_mode_status != EFI_SUCCESS)
    return c->get_mode_status;
  *mode = c->mode;
  if (graphics_exists)
    *graphics_exists = c->graphics_exists;
  if (std_in_locked)
    *std_in_locked = false;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_set_mode(efi_console_control_protocol* self, efi_console_control_screen_mode mode) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_console_control* c = control_of(self);
  c->set_mode_calls.push_back(mode);
  if (c->on_set_mode)
    c->on_set_mode(mode);
  if (mode >= EfiConsoleControlScreenMaxValue || (mode == EfiConsoleControlScreenGraphics && !c->graphics_exists))
    return EFI_UNSUPPORTED;
  if (c->set_mode_status != EFI_SUCCESS)
    return c->set_mode_status;
  c->mode = mode;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_lock_std_in(efi_console_control_protocol*, char16_t*) {
  FAKE_PROTOCOL_CALL(fake_status);
  return EFI_UNSUPPORTED;
}

}  // namespace

fake_console_control::fake_console_control() {
  static_assert(offsetof(fake_console_control, proto) == 0);
  proto.GetMode = fake_get_mode;
  proto.SetMode = fake_set_mode;
  proto.LockStdIn = fake_lock_std_in;
}

void fake_console_control::install(fake_handles& handles) {
  handles.add(this, EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &proto);
}
