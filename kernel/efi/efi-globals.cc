// Zero-initialised but for the firmware width: the image's EFI side has no pointer-valued static
// initialisers.

#include "kernel/efi/efi-globals.h"

efi_system_table* efi_system_table_ptr;
efi_loaded_image_protocol* loaded_image;
efi_dxe_services_table* dxe_services;
efi_memory_attribute_protocol* memory_attribute;
uint8_t firmware_is_64bit = 1;
