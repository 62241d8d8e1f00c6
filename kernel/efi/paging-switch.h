#pragma once
// The paging depth the kernel proper is entered with: five levels when the processor has LA57
// and "no5lvl" was not given, else four. This image has no code to change the depth: it enters
// the kernel proper with the depth the firmware runs, and refuses a boot that needs another
// while boot services can still report it.

#include "platform/efi/types.h"

// EFI_SUCCESS when the wanted depth is the firmware's, else "Switching to %d-level paging is
// not supported by this image" and EFI_UNSUPPORTED. Needs the options.
efi_status paging_depth_reachable();

// The depth the kernel proper is to run with.
int wanted_paging_levels();
