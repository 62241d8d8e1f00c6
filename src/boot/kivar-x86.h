#pragma once
// The kernel launch through the kernel's 64-bit handover entry, for kernels without a usable PE
// entry: the boot parameter page built from the kernel's own setup header, with the command
// line and the initrd in it.

#include "platform/efi/status.h"
#include "src/boot/iovec.h"

// Copies the kernel into pages below 4 GiB sized to its in-memory extent, builds the page and
// calls the handover entry with (parent_image, system table, page). Earlier initrd
// registrations on the vendor media path are detached first: the kernel must take the page's
// initrd. Returns only when the kernel was refused (EFI_UNSUPPORTED for a header it cannot
// boot, EFI_LOAD_ERROR for a kernel too short or whose entry lies outside it) or its entry
// returned (EFI_LOAD_ERROR, every page freed).
efi_status kivar_exec_efi_handover(efi_handle parent_image, const char16_t* cmdline, iovec kernel, iovec initrd);
