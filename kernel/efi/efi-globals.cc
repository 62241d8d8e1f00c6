// The EFI side's one state record, zero-initialised.

#include "kernel/efi/efi-globals.h"

efi_side_state efi_state;
