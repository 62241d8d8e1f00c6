// The firmware's tables as the entry point received them.

#include "src/boot/efi-globals.h"

efi_system_table* ST = nullptr;
efi_boot_services* BS = nullptr;
efi_runtime_services* RT = nullptr;
