#pragma once
// Look-up of a firmware configuration table by its GUID.

#include "platform/efi/types.h"

// The table address of the first entry of the live system table's configuration-table array
// whose GUID matches, or null. Reads the 32-bit layout (20-byte entries) on 32-bit firmware.
void* firmware_config_table(const efi_guid& guid);
