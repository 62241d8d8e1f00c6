#pragma once
// The EDID the firmware read from the display it found.

#include <cstdint>

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_EDID_DISCOVERED_PROTOCOL_GUID = {
    0x1c0c34f6, 0xd380, 0x41fa, {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}};

// The EDID in use, after any override; the same layout as the discovered one.
inline constexpr efi_guid EFI_EDID_ACTIVE_PROTOCOL_GUID = {
    0xbd8c1056, 0x9f36, 0x44ec, {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}};

struct efi_edid_discovered_protocol {
  uint32_t SizeOfEdid;
  uint8_t* Edid;
};
static_assert(sizeof(efi_edid_discovered_protocol) == 16);
