#pragma once
// The paging depth the kernel proper is entered with: five levels when the processor has LA57
// and "no5lvl" was not given, else four. This image enters the kernel proper with the depth the
// firmware runs; a change of depth is refused while boot services can still report it.

#include <cstdint>

#include "platform/efi/types.h"

// The switch code this image would prepare; it prepares none, so it stays null.
extern void* la57_trampoline;

// EFI_SUCCESS: nothing to prepare on 32-bit firmware or without LA57, and with LA57 the need
// for a switch is only known once the options are read (paging_depth_reachable).
efi_status efi_setup_5level_paging();

// EFI_SUCCESS when the wanted depth is the firmware's, else "Switching to %d-level paging is
// not supported by this image" and EFI_UNSUPPORTED. Needs the options.
efi_status paging_depth_reachable();

// After boot services have ended: nothing to do, since paging_depth_reachable let the boot on
// only with the depth already right.
void switch_paging_via_trampoline();

// The depth the kernel proper is to run with.
int wanted_paging_levels();
