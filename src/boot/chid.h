#pragma once
// Computer hardware IDs: name-based UUIDs over SHA-1 of the machine's SMBIOS system and
// baseboard strings and its display's panel id, and the search of a ".hwids" table for the entry
// of a wanted type that names one of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/efi/status.h"
#include "src/boot/hwids.h"

inline constexpr size_t CHID_FIELD_COUNT = 12;
inline constexpr size_t CHID_COUNT = 18;
inline constexpr size_t CHID_PANEL_ID_LENGTH = 7;

// Field numbers: bit n of a mask selects field n. Bits 6-10 (firmware vendor and version,
// release numbers, enclosure type) are never filled, so the IDs that use them stay zero.
enum chid_field : size_t {
  CHID_FIELD_MANUFACTURER = 0,
  CHID_FIELD_FAMILY = 1,
  CHID_FIELD_PRODUCT_NAME = 2,
  CHID_FIELD_PRODUCT_SKU = 3,
  CHID_FIELD_BASEBOARD_MANUFACTURER = 4,
  CHID_FIELD_BASEBOARD_PRODUCT = 5,
  CHID_FIELD_PANEL_ID = 11,
};

inline constexpr uint32_t chid_field_masks[CHID_COUNT] = {
    0x3cf, 0x3c7, 0x3c5, 0x03f, 0x00f, 0x007, 0x039, 0x009, 0x035,
    0x005, 0x033, 0x003, 0x401, 0x031, 0x001, 0x807, 0x803, 0x809,
};

// The IDs a match tries, most specific first.
inline constexpr size_t chid_match_order[] = {17, 16, 15, 3, 6, 8, 10, 4, 5, 7, 9, 11};

// Hashed as these 16 bytes in this order.
inline constexpr uint8_t CHID_NAMESPACE[HWIDS_CHID_SIZE] = {0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d};

// One ID in EFI GUID byte order, as ".hwids" stores it.
using chid_value = std::array<uint8_t, HWIDS_CHID_SIZE>;
// Every field as UTF-16 text, or nullopt when absent.
using chid_fields = std::array<std::optional<std::u16string_view>, CHID_FIELD_COUNT>;

// The 18 IDs of the fields; an ID that selects an absent field is all zero.
std::array<chid_value, CHID_COUNT> chid_compute(const chid_fields& fields);

// The panel id of an EDID: the three manufacturer letters and the product code as four lowercase
// hex digits. Nullopt when the EDID is shorter than 128 bytes, lacks the fixed header, or has a
// letter value above 26.
std::optional<std::array<char16_t, CHID_PANEL_ID_LENGTH>> chid_panel_id_from_edid(std::span<const uint8_t> edid);

// The SMBIOS strings the IDs use, read once per boot: each points into the firmware's table, or
// is null when its structure or string is missing.
struct chid_smbios_strings {
  bool filled;
  const char* manufacturer;
  const char* product_name;
  const char* product_sku;
  const char* family;
  const char* baseboard_manufacturer;
  const char* baseboard_product;
};
extern chid_smbios_strings chid_smbios_cache;

// This machine's 18 IDs: the SMBIOS strings (through the cache) and the EDID the firmware
// discovered, read again on each call.
std::array<chid_value, CHID_COUNT> chid_compute_for_machine();

// Searches hwids (which must have bytes: an assertion) for the first entry of wanted_type whose
// ID is this machine's, trying the IDs in chid_match_order. On success *out_entry points at the
// entry inside hwids. EFI_NOT_FOUND for an empty table or no match; the other statuses of
// hwids_validate for a bad table. Out-parameter untouched on failure.
efi_status chid_match(std::span<const uint8_t> hwids, uint32_t wanted_type, const hwids_entry** out_entry);
