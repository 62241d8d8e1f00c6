#pragma once
// The formats of the hardware-ID sections: the ".hwids" table that maps hardware IDs to a
// devicetree compatible or a firmware id, and the header of an ".efifw" blob. Both are outside
// input, read only inside the spans given.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/efi/status.h"

inline constexpr uint32_t HWIDS_ENTRY_DEVICETREE = 1;
inline constexpr uint32_t HWIDS_ENTRY_FIRMWARE = 2;
inline constexpr size_t HWIDS_CHID_SIZE = 16;

// One 28-byte ".hwids" entry, little-endian. Entries lie at any alignment inside the section.
struct [[gnu::packed]] hwids_entry {
  uint32_t descriptor;            // bits 28-31: the type; 0 ends the list
  uint8_t chid[HWIDS_CHID_SIZE];  // EFI GUID byte order
  uint32_t name_offset;           // into the section; 0 = none (checked, never used)
  uint32_t compatible_offset;     // into the section; 0 = none
};
static_assert(sizeof(hwids_entry) == 28);

constexpr uint32_t hwids_entry_type(uint32_t descriptor) {
  return descriptor >> 28;
}

// Checks the table and lists its entries: entry k exists only while 28(k+1) < section size, and
// the list ends before the first descriptor of 0. On success *out_n_entries is the number listed,
// starting at section.data(). EFI_NOT_FOUND when none is listed, EFI_UNSUPPORTED for a listed
// type other than 1 or 2, EFI_INVALID_PARAMETER for an offset at or past the end or a non-zero
// one with no NUL after it inside the section. Out-parameter untouched on failure.
efi_status hwids_validate(std::span<const uint8_t> section, size_t* out_n_entries);

// The NUL-terminated text at offset in a table hwids_validate accepted; empty when offset is 0.
std::string_view hwids_text_at(std::span<const uint8_t> section, uint32_t offset);

inline constexpr uint32_t EFIFW_BLOB_MAGIC = 0xfeeddead;

// The start of an ".efifw" blob, little-endian; the firmware id follows at header_length.
struct efifw_blob_header {
  uint32_t magic;
  uint32_t header_length;   // at least 16
  uint32_t fwid_length;     // bytes of the firmware id with its NUL
  uint32_t payload_length;  // bytes after the firmware id
};
static_assert(sizeof(efifw_blob_header) == 16);

// Checks an ".efifw" blob (its section's bytes in memory, at an address that is a multiple of 8)
// and gives its firmware id without the NUL. EFI_INVALID_PARAMETER for any fault, with
// *out_fwid untouched.
efi_status efifw_blob_validate(std::span<const uint8_t> blob, std::string_view* out_fwid);
