#pragma once
// The graphics output the kernel proper draws on: the choice of the device and its mode as the
// "video=efifb:" request asks, and the display description and EDID block of the boot page.

#include <cstdint>

#include "platform/boot-params.h"
#include "platform/efi/protocol/graphics-output.h"
#include "platform/efi/protocol/simple-text-input.h"
#include "platform/efi/types.h"

inline constexpr size_t DISPLAY_EDID_SIZE = 128;

// Picks the graphics output (the console's, else the first usable one), switches it to the
// requested mode and describes the mode in force into *info and the first 128 EDID bytes into
// edid (either may be null: that part is skipped). Returns the handle lookup's failure, or
// EFI_NOT_FOUND without a usable device (both leave *info and edid untouched); else EFI_SUCCESS,
// also when the switch failed (that is only reported).
efi_status configure_framebuffer(display_info* info, uint8_t* edid);

// Answers whether a mode fits; context is the caller's.
using gop_mode_matcher = bool (*)(const efi_graphics_output_mode_information* mode_info, uint32_t mode,
                                  uintptr_t context);

// The first mode, in number order, whose query succeeds and that the matcher accepts; context
// (as u32) when none does. Every mode's queried information is freed before the next query.
uint32_t choose_gop_mode(efi_graphics_output_protocol* gop, gop_mode_matcher matcher, uintptr_t context);

// The matchers: the requested resolution (context unused); the "auto" scan, which updates the
// auto_candidate that context points to and never accepts; the listing line (context: the
// current mode), which never accepts.
bool mode_matches_resolution(const efi_graphics_output_mode_information* mode_info, uint32_t mode, uintptr_t context);
bool mode_is_better(const efi_graphics_output_mode_information* mode_info, uint32_t mode, uintptr_t context);
bool print_mode_line(const efi_graphics_output_mode_information* mode_info, uint32_t mode, uintptr_t context);

// The best mode the "auto" scan has seen; found stays false while no usable mode was queried.
struct auto_candidate {
  uint32_t mode;
  uint32_t area;
  uint8_t bits_per_pixel;
  bool found;
};

// 32 for the fixed formats; for a bit-mask format the span of the four masks' OR, 0 when empty.
uint8_t mode_bits_per_pixel(uint32_t pixel_format, const efi_pixel_bitmask& masks);
// The lowest set bit's index and the span from it to the highest set bit; 0 and 0 when empty.
void mask_position_and_size(uint32_t mask, uint8_t* out_position, uint8_t* out_size);

// Waits for a key stroke or the timeout: EFI_TIMEOUT when the timer came first, else the key
// read's status (*out_key filled on success); EFI_UNSUPPORTED without console input; a failed
// event call's status unchanged. The timer is closed on every exit once created.
efi_status wait_for_key_with_timeout(uint64_t microseconds, efi_input_key* out_key);
