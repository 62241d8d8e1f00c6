#pragma once
// Starting the kernel image of ".kivar": which road it takes (the header inspection of the PE
// loader decides between a PE entry and the handover entry, the Secure Boot state and shim
// between the firmware's loader and the stub's own).

#include "platform/efi/status.h"
#include "src/boot/iovec.h"

// Starts the kernel with cmdline (null: no command line, the kernel gets empty load options) and
// the initrd ({null, 0}: none). Returns only when the kernel could not be started or returned;
// everything set up for it (pages, attributes, initrd registration, loaded-image fields) is
// undone by then. A kernel that returns is a failure: its status, or EFI_LOAD_ERROR when it
// returned one that is not an error. Every failure is logged here.
efi_status kivar_exec(efi_handle parent_image, const char16_t* cmdline, iovec kernel, iovec initrd);
