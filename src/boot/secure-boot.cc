// The Secure Boot state of the machine, as the firmware's global variables tell it.

#include "src/boot/secure-boot.h"

#include "platform/efi/runtime-services.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/util.h"

bool secure_boot_active() {
  pool_ptr<uint8_t> value;
  size_t size = 0;
  efi_status s = efivar_read_raw(&EFI_GLOBAL_VARIABLE, u"SecureBoot", nullptr, &value, &size);
  return s == EFI_SUCCESS && size >= 1 && value.get()[0] != 0;
}
