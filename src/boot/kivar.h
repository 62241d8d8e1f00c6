#pragma once
// Starting the kernel image of ".kivar": which road it takes (the header inspection of the PE
// loader decides between a PE entry and the handover entry, the Secure Boot state and shim
// between the firmware's loader and the stub's own).

#include <cstddef>
#include <cstdint>

#include "platform/efi/device-path.h"
#include "platform/efi/status.h"
#include "src/boot/iovec.h"

// Starts the kernel with cmdline (null: no command line, the kernel gets empty load options) and
// the initrd ({null, 0}: none). Returns only when the kernel could not be started or returned;
// everything set up for it (pages, attributes, initrd registration, loaded-image fields) is
// undone by then. A kernel that returns is a failure: its status, or EFI_LOAD_ERROR when it
// returned one that is not an error. Every failure is logged here.
efi_status kivar_exec(efi_handle parent_image, const char16_t* cmdline, iovec kernel, iovec initrd);

// The firmware-loader road: LoadImage of the kernel buffer by its memory-mapped device_path, with
// the security override accepting that buffer unless shim's image loader takes the call; the
// command line as the kernel image's load options, the initrd registered, then StartImage (the
// ".compat" entry, when non-zero, if the firmware cannot start the image). Every handle LoadImage
// gave is unloaded and the initrd withdrawn before it returns. Status and logging as kivar_exec.
efi_status load_via_boot_services(efi_handle parent, uint32_t compat_entry_point, efi_device_path_protocol* device_path,
                                  const char16_t* cmdline, iovec kernel, iovec initrd);

// What validate_payload accepts: the one kernel buffer handed to LoadImage, by its device path.
struct shim_image_loader_context {
  const void* addr;
  size_t len;
  const efi_device_path_protocol* device_path;
};

// The override's validator for the kernel: true for the one buffer of context (a record of the
// launch), asked with the very device path handed to LoadImage; by path alone, for that path.
bool validate_payload(const void* context, const efi_device_path_protocol* device_path, const void* file_buffer,
                      size_t file_size);
