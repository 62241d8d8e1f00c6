// Secure Boot is on when the firmware enforces it and shim has not switched its validation off.

#include "kernel/efi/secure-boot.h"

#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/runtime-services.h"
#include "platform/efi/shim.h"
#include "platform/efi/status.h"

namespace {

uint8_t decide() {
  uint8_t secure_boot = 0;
  size_t size = sizeof(secure_boot);
  efi_status s = efi_get_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &size, &secure_boot);
  if (s == EFI_NOT_FOUND)
    return SECURE_BOOT_DISABLED;
  if (s != EFI_SUCCESS) {
    stub_log("\0013ERROR: Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNDETERMINED;
  }

  // An unreadable SetupMode counts as 0: not in setup mode.
  uint8_t setup_mode = 0;
  size = sizeof(setup_mode);
  if (efi_get_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &size, &setup_mode) != EFI_SUCCESS)
    setup_mode = 0;
  if (secure_boot == 0 || setup_mode == 1)
    return SECURE_BOOT_DISABLED;

  // shim's own switch counts only as a volatile variable: a stored one could have been planted.
  uint8_t shim_state = 0;
  uint32_t attributes = 0;
  size = sizeof(shim_state);
  if (efi_get_variable(u"MokSBStateRT", SHIM_VENDOR_GUID, &attributes, &size, &shim_state) == EFI_SUCCESS &&
      !(attributes & EFI_VARIABLE_NON_VOLATILE) && shim_state == 1)
    return SECURE_BOOT_DISABLED;
  stub_log("\0016UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ENABLED;
}

}  // namespace

uint8_t query_secure_boot() {
  if (efi_state.secure_boot_answer == SECURE_BOOT_UNSET)
    efi_state.secure_boot_answer = decide();
  return efi_state.secure_boot_answer;
}
