#pragma once
// Mixed mode: the image runs as 64-bit code on 32-bit UEFI firmware. The 32-bit entries
// (entry.S) go to long mode with page tables of their own, and every firmware call drops back to
// 32-bit protected mode for its duration through call_32bit_firmware.

#include <cstdint>

#include "platform/boot-params.h"
#include "platform/efi/system-table.h"

extern "C" {
// The 32-bit entries (entry.S), entered by the firmware or a loader with the C calling
// convention: compat_entry (handle, system table), named by the ".compat" record, returns
// EFI_UNSUPPORTED (0x80000003) to a processor without long mode; mixed_mode_handover_entry
// (handle, system table, page) clears the zero-initialised data first.
uint32_t compat_entry(uint32_t image, uint32_t table);
void mixed_mode_handover_entry(uint32_t image, uint32_t table, uint32_t page);

// Where the entries arrive in 64-bit mode: marks the firmware as 32-bit and runs the main
// sequence.
[[noreturn]] void efi_mixed_mode_entry(uint32_t image, uint32_t table, uint32_t page);

// Calls the 32-bit firmware function at `function` with the arguments, each truncated to 32
// bits and passed in the 32-bit C convention (all on the stack, first lowest); returns its
// 32-bit result. A 64-bit value goes as two arguments, low half first. The caller's stack and
// every pointer passed lie below 4 GiB, as they do in mixed mode. In the image this is entry.S;
// host tests link a fake 32-bit firmware.
uint32_t call_32bit_firmware(uint32_t function, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0,
                             uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0, uint64_t a8 = 0);

// The far pointer (32-bit offset, 16-bit selector) of the call path's 32-bit half, and the
// image's identity map of 0-4 GiB (four page directories of 2 MiB pages, one
// page-directory-pointer table, one top-level table); both set by the 32-bit entries.
extern uint8_t firmware_call_target[6];
extern uint8_t mixed_mode_page_tables[6 * 4096];
}

// A 32-bit firmware status as a 64-bit one: bit 31 moves to bit 63.
constexpr efi_status efi_status_from_32(uint32_t status) {
  return (status & 0x7fffffffu) | (uint64_t{status >> 31} << 63);
}
