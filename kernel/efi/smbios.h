#pragma once
// SMBIOS records through the firmware's SMBIOS protocol.

#include <cstdint>

#include "kernel/efi/byte-reader.h"
#include "platform/efi/protocol/smbios.h"

// The first record of the type, or null without the protocol or such a record.
const efi_smbios_table_header* smbios_record_of_type(uint8_t type);

// The string that the string-number byte inside the record names: numbers 0 and 1 give the
// first string; null when the set ends (an empty string) before the wanted one.
const char* smbios_record_string(const efi_smbios_table_header* record, const uint8_t* string_number);

// The same for a record given as bytes: its formatted area (length byte at offset 1), then its
// strings. Null as well when the formatted area or any string read runs past the bytes.
const char* smbios_record_string_in(byte_span record, uint8_t string_number);
