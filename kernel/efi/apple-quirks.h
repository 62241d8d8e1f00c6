#pragma once
// What Apple firmware needs from the EFI side: its device-properties blob passed on to the
// kernel proper as an extra-data node, and, on a fixed list of laptops, the operating system's
// vendor and version told to the firmware before boot services end.

#include "kernel/efi/byte-reader.h"
#include "platform/boot-params.h"

// Tries of the properties read: the blob may grow between the size query and the read, but
// not without end.
inline constexpr int APPLE_PROPERTIES_TRIES = 8;

// Both steps, for firmware whose vendor is "Apple". Nothing here fails the boot.
void apple_quirks_apply(boot_param_page* page);

// The device-properties blob as a type-5 node at the chain's end, when the protocol has one.
void apple_properties_attach(boot_param_page* page);
// The set-OS calls on the listed machines (64-bit firmware only).
void apple_set_os_apply();

// The fall-back when the firmware has no SMBIOS protocol, over the 32-bit entry point's bytes:
// false unless both anchors and both checksums are right; else the structure table's address
// and length.
bool smbios_entry_point_table(byte_span entry_point, uint32_t* out_address, uint16_t* out_length);
// The system record's product name in a structure table, NUL-terminated inside it; null when a
// record is malformed, the walk meets the end-of-table record or the table's end first, or the
// system record names no string.
const char* smbios_product_name_in(byte_span table);
