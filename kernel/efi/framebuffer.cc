// The graphics output set-up of the EFI side: which device, which mode, and how the kernel
// proper is told to draw on it.

#include "kernel/efi/framebuffer.h"

#include <utility>

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/efi-owner.h"
#include "kernel/efi/stub-log.h"
#include "kernel/efi/video-option.h"
#include "platform/efi/protocol/console-out-device.h"
#include "platform/efi/protocol/edid.h"
#include "platform/efi/status.h"

namespace {

constexpr uint64_t LISTING_WAIT_USEC = 10'000'000;
constexpr uint32_t HIGHEST_USABLE_FORMAT = PixelBitMask;

using mode_info_ptr = pool_ptr<efi_graphics_output_mode_information>;

efi_status query_mode(efi_graphics_output_protocol* gop, uint32_t mode, mode_info_ptr* out_info) {
  size_t size = 0;
  efi_graphics_output_mode_information* info = nullptr;
  efi_status s = gop->QueryMode(gop, mode, &size, &info);
  // Adopted before the status is looked at: a firmware may hand out a block and still fail.
  mode_info_ptr owned{info};
  if (s != EFI_SUCCESS)
    return s;
  if (!info)
    return EFI_DEVICE_ERROR;
  *out_info = std::move(owned);
  return EFI_SUCCESS;
}

bool format_usable(uint32_t pixel_format) {
  return pixel_format <= HIGHEST_USABLE_FORMAT;
}

// The device: the first usable graphics output that is also a console output, else the first
// usable one; null when none is usable.
efi_graphics_output_protocol* pick_device(const efi_handle* handles, size_t count, efi_handle* out_handle) {
  efi_graphics_output_protocol* first = nullptr;
  efi_handle first_handle = nullptr;
  for (size_t i = 0; i < count; i++) {
    void* found = nullptr;
    if (efi_handle_protocol(handles[i], EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &found) != EFI_SUCCESS || !found)
      continue;
    auto* gop = static_cast<efi_graphics_output_protocol*>(found);
    // A device without a described current mode cannot be drawn on.
    if (!gop->Mode || !gop->Mode->Info || !format_usable(gop->Mode->Info->PixelFormat))
      continue;
    void* console = nullptr;
    if (efi_handle_protocol(handles[i], EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS) {
      *out_handle = handles[i];
      return gop;
    }
    if (!first) {
      first = gop;
      first_handle = handles[i];
    }
  }
  *out_handle = first_handle;
  return first;
}

uint32_t requested_mode_number(efi_graphics_output_protocol* gop, uint32_t current) {
  uint32_t wanted = efi_state.video_request.mode_or_width;
  if (wanted == current)
    return current;
  if (wanted >= gop->Mode->MaxMode) {
    stub_log("\0013ERROR: Requested mode is invalid\n");
    return current;
  }
  mode_info_ptr info;
  if (query_mode(gop, wanted, &info) != EFI_SUCCESS) {
    stub_log("\0013ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!format_usable(info.get()->PixelFormat)) {
    stub_log("\0013ERROR: Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

void list_modes(efi_graphics_output_protocol* gop, uint32_t current) {
  // With no modes at all there is no range to name.
  if (gop->Mode->MaxMode != 0)
    stub_log("Available graphics modes are 0-%u\n", gop->Mode->MaxMode - 1);
  console_out_utf8("  * = current mode\n  - = unusable mode\n");
  (void)choose_gop_mode(gop, print_mode_line, current);
  console_out_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key key{};
  efi_status s = wait_for_key_with_timeout(LISTING_WAIT_USEC, &key);
  if (s != EFI_SUCCESS && s != EFI_TIMEOUT) {
    stub_log("\0013ERROR: Unable to read key, continuing in 10 seconds\n");
    efi_stall(LISTING_WAIT_USEC);
  }
}

uint32_t choose_mode(efi_graphics_output_protocol* gop) {
  uint32_t current = gop->Mode->Mode;
  switch (efi_state.video_request.kind) {
  case VIDEO_REQUEST_MODE:
    return requested_mode_number(gop, current);
  case VIDEO_REQUEST_RESOLUTION:
    if (mode_matches_resolution(gop->Mode->Info, current, 0))
      return current;
    return choose_gop_mode(gop, mode_matches_resolution, current);
  case VIDEO_REQUEST_AUTO: {
    auto_candidate best{};
    (void)choose_gop_mode(gop, mode_is_better, reinterpret_cast<uintptr_t>(&best));
    // Without a usable mode there is nothing better than what the screen shows.
    return best.found ? best.mode : current;
  }
  case VIDEO_REQUEST_LIST:
    list_modes(gop, current);
    return current;
  default:
    return current;
  }
}

void set_layout(display_colour_layout* layout, uint8_t red, uint8_t green, uint8_t blue, uint8_t reserved) {
  *layout = {8, red, 8, green, 8, blue, 8, reserved};
}

void describe_mode(const efi_graphics_output_protocol_mode& mode, display_info* out) {
  const efi_graphics_output_mode_information& info = *mode.Info;
  out->video_kind = DISPLAY_KIND_EFI_FRAMEBUFFER;
  out->fb_width = static_cast<uint16_t>(info.HorizontalResolution);
  out->fb_height = static_cast<uint16_t>(info.VerticalResolution);
  out->fb_base = static_cast<uint32_t>(mode.FrameBufferBase);
  out->fb_base_high = static_cast<uint32_t>(mode.FrameBufferBase >> 32);
  if (out->fb_base_high != 0)
    out->fb_capabilities |= DISPLAY_FB_CAPABILITY_64BIT_BASE;
  out->fb_pages = 1;
  display_colour_layout& layout = out->colour_layout;
  if (info.PixelFormat == PixelBitMask) {
    const efi_pixel_bitmask& m = info.PixelInformation;
    mask_position_and_size(m.RedMask, &layout.red_shift, &layout.red_size);
    mask_position_and_size(m.GreenMask, &layout.green_shift, &layout.green_size);
    mask_position_and_size(m.BlueMask, &layout.blue_shift, &layout.blue_size);
    mask_position_and_size(m.ReservedMask, &layout.reserved_shift, &layout.reserved_size);
    out->fb_depth =
        static_cast<uint16_t>(layout.red_size + layout.green_size + layout.blue_size + layout.reserved_size);
    out->fb_line_bytes = static_cast<uint16_t>((uint32_t{out->fb_depth} * info.PixelsPerScanLine) / 8);
  } else {
    if (info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor)
      set_layout(&layout, 0, 8, 16, 24);
    else
      set_layout(&layout, 16, 8, 0, 24);
    out->fb_depth = 32;
    out->fb_line_bytes = static_cast<uint16_t>(info.PixelsPerScanLine * 4);
  }
  out->fb_size = uint32_t{out->fb_line_bytes} * out->fb_height;
  out->fb_capabilities |= DISPLAY_FB_CAPABILITY_PRESENT;
}

void copy_edid(efi_handle handle, uint8_t* out) {
  void* found = nullptr;
  if (efi_handle_protocol(handle, EFI_EDID_ACTIVE_PROTOCOL_GUID, &found) != EFI_SUCCESS)
    found = nullptr;
  if (!found && efi_handle_protocol(handle, EFI_EDID_DISCOVERED_PROTOCOL_GUID, &found) != EFI_SUCCESS)
    found = nullptr;
  const auto* edid = static_cast<const efi_edid_discovered_protocol*>(found);
  if (edid && edid->Edid && edid->SizeOfEdid >= DISPLAY_EDID_SIZE)
    boot_memcpy(out, edid->Edid, DISPLAY_EDID_SIZE);
  else
    boot_memset(out, 0, DISPLAY_EDID_SIZE);
}

const char* format_name(uint32_t pixel_format) {
  switch (pixel_format) {
  case PixelRedGreenBlueReserved8BitPerColor:
    return "rgb";
  case PixelBlueGreenRedReserved8BitPerColor:
    return "bgr";
  case PixelBitMask:
    return "";
  case PixelBltOnly:
    return "blt";
  default:
    return "xxx";
  }
}

// The highest set bit's index; mask must not be 0.
uint8_t highest_bit(uint32_t mask) {
  uint8_t bit = 31;
  while ((mask & (uint32_t{1} << bit)) == 0)
    bit--;
  return bit;
}

uint8_t lowest_bit(uint32_t mask) {
  uint8_t bit = 0;
  while ((mask & (uint32_t{1} << bit)) == 0)
    bit++;
  return bit;
}

}  // namespace

uint8_t mode_bits_per_pixel(uint32_t pixel_format, const efi_pixel_bitmask& masks) {
  if (pixel_format != PixelBitMask)
    return 32;
  uint32_t all = masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
  if (all == 0)
    return 0;
  return static_cast<uint8_t>(highest_bit(all) - lowest_bit(all) + 1);
}

void mask_position_and_size(uint32_t mask, uint8_t* out_position, uint8_t* out_size) {
  if (mask == 0) {
    *out_position = 0;
    *out_size = 0;
    return;
  }
  uint8_t low = lowest_bit(mask);
  *out_position = low;
  *out_size = static_cast<uint8_t>(highest_bit(mask) - low + 1);
}

uint32_t choose_gop_mode(efi_graphics_output_protocol* gop, gop_mode_matcher matcher, uintptr_t context) {
  uint32_t count = gop->Mode->MaxMode;
  for (uint32_t m = 0; m < count; m++) {
    mode_info_ptr info;
    if (query_mode(gop, m, &info) != EFI_SUCCESS)
      continue;
    if (matcher(info.get(), m, context))
      return m;
  }
  return static_cast<uint32_t>(context);
}

bool mode_matches_resolution(const efi_graphics_output_mode_information* mode_info, uint32_t, uintptr_t) {
  const video_request_record& r = efi_state.video_request;
  if (!format_usable(mode_info->PixelFormat))
    return false;
  if (mode_info->HorizontalResolution != r.mode_or_width || mode_info->VerticalResolution != r.height)
    return false;
  if (r.pixel_format != -1 && static_cast<uint32_t>(r.pixel_format) != mode_info->PixelFormat)
    return false;
  return r.depth == 0 || r.depth == mode_bits_per_pixel(mode_info->PixelFormat, mode_info->PixelInformation);
}

bool mode_is_better(const efi_graphics_output_mode_information* mode_info, uint32_t mode, uintptr_t context) {
  auto* best = reinterpret_cast<auto_candidate*>(context);
  if (!format_usable(mode_info->PixelFormat))
    return false;
  uint32_t area = mode_info->HorizontalResolution * mode_info->VerticalResolution;
  uint8_t depth = mode_bits_per_pixel(mode_info->PixelFormat, mode_info->PixelInformation);
  if (!best->found || area > best->area || (area == best->area && depth > best->bits_per_pixel))
    *best = {mode, area, depth, true};
  return false;
}

bool print_mode_line(const efi_graphics_output_mode_information* mode_info, uint32_t mode, uintptr_t context) {
  uint32_t format = mode_info->PixelFormat;
  uint8_t depth = format == PixelBitMask ? mode_bits_per_pixel(format, mode_info->PixelInformation) : 0;
  stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == static_cast<uint32_t>(context) ? '*' : ' ',
           format_usable(format) ? ' ' : '-', mode_info->HorizontalResolution, mode_info->VerticalResolution,
           format_name(format), depth);
  return false;
}

efi_status wait_for_key_with_timeout(uint64_t microseconds, efi_input_key* out_key) {
  efi_simple_text_input_protocol* input = efi_console_input();
  if (!input)
    return EFI_UNSUPPORTED;
  efi_event timer = nullptr;
  efi_status s = efi_create_timer_event(&timer);
  if (s != EFI_SUCCESS)
    return s;
  s = efi_set_relative_timer(timer, microseconds * 10);
  if (s == EFI_SUCCESS) {
    efi_event events[2] = {input->WaitForKey, timer};
    size_t index = 0;
    s = efi_wait_for_event(2, events, &index);
    if (s == EFI_SUCCESS)
      s = index == 1 ? EFI_TIMEOUT : input->ReadKeyStroke(input, out_key);
  }
  (void)efi_close_event(timer);
  return s;
}

efi_status configure_framebuffer(display_info* info, uint8_t* edid) {
  size_t count = 0;
  efi_handle* raw = nullptr;
  efi_status s = efi_locate_handle_buffer(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &count, &raw);
  // Adopted first: a buffer that came back with a failure is freed as well.
  pool_ptr<efi_handle> handles{raw};
  if (s != EFI_SUCCESS)
    return s;
  efi_handle handle = nullptr;
  efi_graphics_output_protocol* gop = pick_device(handles.get(), count, &handle);
  if (!gop)
    return EFI_NOT_FOUND;

  uint32_t chosen = choose_mode(gop);
  if (chosen != gop->Mode->Mode && gop->SetMode(gop, chosen) != EFI_SUCCESS)
    stub_log("\0013ERROR: Failed to set requested mode\n");

  // A firmware whose failed switch left no mode description gets none described either.
  if (info && gop->Mode->Info)
    describe_mode(*gop->Mode, info);
  if (edid)
    copy_edid(handle, edid);
  return EFI_SUCCESS;
}
