#pragma once
// SMBIOS access: the structure table the firmware publishes, the walk over its structures, lookup
// by type, strings and OEM strings, and the log level an OEM string may set. The table is outside
// input: every read stays inside it. Results point into it; only chid_smbios_string allocates.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/smbios.h"
#include "src/boot/util.h"

// The SMBIOS OEM string that sets the log level (never read in a confidential VM).
inline constexpr const char SMBIOS_LOG_LEVEL_PREFIX[] = "io.corvane.boot.loglevel=";

// The structure table named by the 64-bit entry point when that one is usable, else by the 32-bit
// one; empty when neither is. Only the first configuration-table entry of each GUID counts.
std::span<const uint8_t> smbios_locate_table();

// `structure` runs from a structure's type byte to the end of the table. Returns the bytes from
// the next structure to the end of the table (empty when this structure is the last one), or
// nullopt when this structure's formatted area or string set runs past the table.
std::optional<std::span<const uint8_t>> smbios_next_structure(std::span<const uint8_t> structure);

// The first structure of `type`, from its type byte to the end of the table. Empty when there is
// none before the end-of-table structure, when the walk meets a structure that runs past the
// table, or when the first one of that type is shorter than min_length: later ones are not tried.
std::span<const uint8_t> smbios_find_by_type(uint8_t type, size_t min_length);

// String number n (counted from 1) of `structure` (as smbios_find_by_type returns it),
// NUL-terminated inside the table. Null for 0, for a number past the end of the set, and when the
// table ends before a NUL.
const char* smbios_get_string(std::span<const uint8_t> structure, size_t n);

// The text after `prefix` in the first string of the first OEM-strings structure that begins with
// prefix, NUL-terminated inside the table (empty, not null, when the string is the prefix alone).
// Null when no string does.
const char* smbios_find_oem_string(const char* prefix);

// A new UTF-16 copy of text without leading blanks, then leading zeros, and without trailing
// blanks, for hardware IDs. Null text gives an empty string. Always holds a string.
pool_ptr<char16_t> chid_smbios_string(const char* text);

// Sets max_log_level from the value of the SMBIOS_LOG_LEVEL_PREFIX OEM string, matched exactly
// against the level names; any other value is logged as a warning and changes nothing. Does
// nothing in a confidential VM or without that string.
void log_set_max_level_from_smbios();
