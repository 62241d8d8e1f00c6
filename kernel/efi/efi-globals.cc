// Zero-initialised: the image's EFI side has no pointer-valued static initialisers.

#include "kernel/efi/efi-globals.h"

efi_system_table* efi_system_table_ptr;
