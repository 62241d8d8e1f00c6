#pragma once
// The EFI side's measurements: tagged events into PCR 9 through the TCG2 protocol, or into the
// register PCR 9 maps to through the confidential-computing measurement protocol.

#include <cstdint>

#include "platform/efi/types.h"

// One row of the fixed event table, 64 bytes: PCR, tagged-event id, description size with the
// NUL, description (inline text: the image allows no pointers in static data).
struct tagged_event_row {
  uint32_t pcr_index;
  uint32_t event_id;
  uint32_t description_size;
  char description[52];
};
static_assert(sizeof(tagged_event_row) == 64);

inline constexpr uint32_t PCR_KERNEL_INITRD = 9;
inline constexpr tagged_event_row TAGGED_EVENT_TABLE[] = {
    {PCR_KERNEL_INITRD, 0x8f3b22ec, 13, "Kivar initrd"},
    {PCR_KERNEL_INITRD, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};
inline constexpr int TAGGED_EVENT_INITRD = 0;
inline constexpr int TAGGED_EVENT_LOAD_OPTIONS = 1;

// The event record's size before the description: u32 size, the 14-byte event header, u32 event
// id, u32 description size.
inline constexpr uint32_t TAGGED_EVENT_RECORD_HEAD = 26;

// Hashes size bytes at the physical address into the row's PCR, logging the row's tagged event.
// EFI_UNSUPPORTED, silently, when neither measurement protocol exists; any other failure is
// warned about and returned.
efi_status log_tagged_measurement(uint64_t data_address, uint64_t size, int row);
