#pragma once
// The Secure Boot state of the machine, as the firmware's global variables tell it; shim's
// protocols; and the security override that lets a validator of the stub take part in the
// firmware's LoadImage checks for the time of one call.

#include <cstddef>

#include "platform/efi/device-path.h"
#include "platform/efi/protocol/security-arch.h"

// True when "SecureBoot" can be read and its first byte is non-zero.
bool secure_boot_active();

// Whether LocateProtocol finds shim's lock protocol, or its image loader.
bool shim_lock_present();
bool shim_image_loader_present();

// Says whether an image is trusted. file_buffer is null when the firmware asks by device path
// only; context is the one given to hook_security_protocols.
using security_validator = bool (*)(const void* context, const efi_device_path_protocol* device_path,
                                    const void* file_buffer, size_t file_size);

// The one process-wide record of the override.
struct security_override {
  efi_security_arch_protocol* security;
  efi_security2_arch_protocol* security2;
  efi_security_file_authentication_state original_hook;
  efi_security2_file_authentication original_hook2;
  security_validator validator;
  const void* validator_context;
};
extern security_override security_override_state;

// Puts security_hook and security2_hook into the firmware's security protocols, so that validator
// is asked first and the firmware's own function only when it says no. A protocol that is
// missing, or whose slot holds no function, is left alone. Reports nothing.
void hook_security_protocols(security_validator validator, const void* context);
// Writes the saved functions back. Run right after the LoadImage the override guards.
void unhook_security_protocols();

efi_status EFIAPI security_hook(const efi_security_arch_protocol* self, uint32_t authentication_status,
                                const efi_device_path_protocol* file);
efi_status EFIAPI security2_hook(const efi_security2_arch_protocol* self, const efi_device_path_protocol* device_path,
                                 void* file_buffer, size_t file_size, bool boot_policy);

// The validator for addons: shim's Verify on the buffer, or on the file the device path names
// when there is no buffer. The context is not used. False whenever shim cannot say yes, also for
// an image of 4 GiB or more, whose size Verify cannot take.
bool shim_lock_validator(const void* context, const efi_device_path_protocol* device_path, const void* file_buffer,
                         size_t file_size);
