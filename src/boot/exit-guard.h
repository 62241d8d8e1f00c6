#pragma once
// A kernel entered with the stub's own image handle may leave through the firmware's Exit of that
// handle. The firmware then frees the stub and never returns to it, so what the stub set up for
// the kernel must be undone on the way out: the guard stands in the Exit slot while the kernel
// runs and does that clean-up before it hands the call on.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/efi/status.h"

struct efi_loaded_image_protocol;

// The boot secret to wipe when the kernel leaves through Exit ({} : none). The stub names it
// before the launch and clears the name when the launch is over.
void exit_guard_set_secret(std::span<uint8_t> secret);

// Puts the guard in the Exit slot for image (the stub's handle). On an Exit of that handle it
// restores *loaded_image from *saved (both null: nothing to restore), withdraws the initrd
// registration *initrd_handle (null pointer or null handle: none), wipes the secret, puts the
// firmware's Exit back and calls it. Exit of every other handle goes straight to the firmware's.
void exit_guard_arm(efi_handle image, efi_loaded_image_protocol* loaded_image, const efi_loaded_image_protocol* saved,
                    efi_handle* initrd_handle);

// Puts the firmware's Exit back; nothing else. Does nothing when the guard is not armed.
void exit_guard_disarm();
