#pragma once
// Process globals of the kernel image's EFI side.

#include <cstdint>

#include "platform/efi/dxe-services.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/memory-attribute.h"
#include "platform/efi/system-table.h"

// The firmware system table, stored first thing by the EFI entry; null before that. (Named
// apart from the table's type, which has the plain name.)
extern efi_system_table* efi_system_table_ptr;

// This image's loaded-image protocol: set on the PE road only, null on the handover roads.
extern efi_loaded_image_protocol* loaded_image;
// The DXE services table, null when the firmware has none or its signature is wrong.
extern efi_dxe_services_table* dxe_services;
// The memory-attribute protocol, null when the firmware has none.
extern efi_memory_attribute_protocol* memory_attribute;
// 1 unless the 32-bit entries started the image: the firmware's table layouts and calling
// convention follow it.
extern uint8_t firmware_is_64bit;
