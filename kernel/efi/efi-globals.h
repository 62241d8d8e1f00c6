#pragma once
// Process globals of the kernel image's EFI side.

#include "platform/efi/system-table.h"

// The firmware system table, stored first thing by the EFI entry; null before that. (Named
// apart from the table's type, which has the plain name.)
extern efi_system_table* efi_system_table_ptr;
