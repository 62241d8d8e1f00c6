#pragma once
// The firmware's tables as the entry point received them; every firmware call starts here.

#include "platform/efi/boot-services.h"
#include "platform/efi/runtime-services.h"
#include "platform/efi/system-table.h"

// Set once by the entry point before anything else runs.
extern efi_system_table* ST;
extern efi_boot_services* BS;
extern efi_runtime_services* RT;
