// The stand-in for the firmware's Exit while the kernel runs.

#include "src/boot/exit-guard.h"

#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/system-table.h"
#include "src/boot/efi-globals.h"
#include "src/boot/efi-log.h"
#include "src/boot/initrd.h"
#include "src/boot/util.h"

namespace {

using efi_exit = efi_status(EFIAPI*)(efi_handle image_handle, efi_status exit_status, size_t exit_data_size,
                                     char16_t* exit_data);

struct guard_state {
  efi_exit firmware_exit = nullptr;
  efi_handle image = nullptr;
  efi_loaded_image_protocol* loaded_image = nullptr;
  const efi_loaded_image_protocol* saved = nullptr;
  efi_handle* initrd_handle = nullptr;
};

guard_state guard;
std::span<uint8_t> secret;

efi_status EFIAPI guarded_exit(efi_handle image_handle, efi_status exit_status, size_t exit_data_size,
                               char16_t* exit_data) {
  const efi_exit firmware_exit = guard.firmware_exit;
  if (image_handle == guard.image) {
    if (guard.loaded_image && guard.saved)
      *guard.loaded_image = *guard.saved;
    if (guard.initrd_handle) {
      initrd_unregister(*guard.initrd_handle);
      *guard.initrd_handle = nullptr;
    }
    memset_internal(secret.data(), 0, secret.size());
    exit_guard_disarm();
  }
  return firmware_exit(image_handle, exit_status, exit_data_size, exit_data);
}

}  // namespace

void exit_guard_set_secret(std::span<uint8_t> s) {
  secret = s;
}

void exit_guard_arm(efi_handle image, efi_loaded_image_protocol* loaded_image, const efi_loaded_image_protocol* saved,
                    efi_handle* initrd_handle) {
  stub_assert(image);
  stub_assert(!guard.firmware_exit);
  guard = {
      .firmware_exit = BS->Exit,
      .image = image,
      .loaded_image = loaded_image,
      .saved = saved,
      .initrd_handle = initrd_handle,
  };
  BS->Exit = guarded_exit;
}

void exit_guard_disarm() {
  if (!guard.firmware_exit)
    return;
  BS->Exit = guard.firmware_exit;
  guard = {};
}
