#include "test/fake-firmware/graphics-output.h"

#include <algorithm>
#include <cstring>

namespace {

fake_graphics_output* gop_of(efi_graphics_output_protocol* self) {
  return reinterpret_cast<fake_graphics_output*>(self);
}

efi_graphics_output_mode_information mode_info(uint32_t width, uint32_t height) {
  efi_graphics_output_mode_information info{};
  info.HorizontalResolution = width;
  info.VerticalResolution = height;
  info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  info.PixelsPerScanLine = width;
  return info;
}

efi_status EFIAPI fake_query_mode(efi_graphics_output_protocol* self, uint32_t mode_number, size_t* size_of_info,
                                  efi_graphics_output_mode_information** info) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_graphics_output* g = gop_of(self);
  if (!size_of_info || !info || mode_number >= g->modes.size())
    return EFI_INVALID_PARAMETER;
  if (std::find(g->failing_queries.begin(), g->failing_queries.end(), mode_number) != g->failing_queries.end())
    return EFI_DEVICE_ERROR;
  void* copy = nullptr;
  efi_status s = g->firmware->system_table.BootServices->AllocatePool(
      EfiBootServicesData, sizeof(efi_graphics_output_mode_information), &copy);
  if (s != EFI_SUCCESS)
    return s;
  std::memcpy(copy, &g->modes[mode_number], sizeof(efi_graphics_output_mode_information));
  *size_of_info = sizeof(efi_graphics_output_mode_information);
  *info = static_cast<efi_graphics_output_mode_information*>(copy);
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_set_mode(efi_graphics_output_protocol* self, uint32_t mode_number) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_graphics_output* g = gop_of(self);
  g->set_mode_calls.push_back(mode_number);
  if (g->set_mode_status != EFI_SUCCESS)
    return g->set_mode_status;
  if (mode_number >= g->modes.size())
    return EFI_UNSUPPORTED;
  g->set_current(mode_number);
  return EFI_SUCCESS;
}

// Whether the rectangle lies inside a width x height area, without sums that wrap.
bool inside(size_t x, size_t y, size_t width, size_t height, size_t area_width, size_t area_height) {
  return x <= area_width && width <= area_width - x && y <= area_height && height <= area_height - y;
}

efi_status EFIAPI fake_blt(efi_graphics_output_protocol* self, efi_graphics_output_blt_pixel* buffer,
                           efi_graphics_output_blt_operation operation, size_t source_x, size_t source_y,
                           size_t destination_x, size_t destination_y, size_t width, size_t height, size_t delta) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_graphics_output* g = gop_of(self);
  g->blt_calls++;
  if (!g->mode.Info || !buffer || width == 0 || height == 0)
    return EFI_INVALID_PARAMETER;
  size_t screen_width = g->mode.Info->HorizontalResolution;
  size_t screen_height = g->mode.Info->VerticalResolution;
  if (!inside(destination_x, destination_y, width, height, screen_width, screen_height))
    return EFI_INVALID_PARAMETER;
  if (operation == EfiBltVideoFill) {
    for (size_t row = 0; row < height; row++)
      std::fill_n(&g->screen[(destination_y + row) * screen_width + destination_x], width, buffer[0]);
    return EFI_SUCCESS;
  }
  if (operation != EfiBltBufferToVideo)
    return EFI_UNSUPPORTED;
  // delta is the buffer's row length in bytes; 0 means the rectangle's own width.
  size_t stride = delta == 0 ? width : delta / sizeof(efi_graphics_output_blt_pixel);
  for (size_t row = 0; row < height; row++)
    std::copy_n(&buffer[(source_y + row) * stride + source_x], width,
                &g->screen[(destination_y + row) * screen_width + destination_x]);
  return EFI_SUCCESS;
}

}  // namespace

fake_graphics_output::fake_graphics_output() : modes{mode_info(1024, 768)} {
  static_assert(offsetof(fake_graphics_output, proto) == 0);
  proto.QueryMode = fake_query_mode;
  proto.SetMode = fake_set_mode;
  proto.Blt = fake_blt;
  proto.Mode = &mode;
  mode.MaxMode = static_cast<uint32_t>(modes.size());
  mode.Mode = 0;
  mode.Info = &modes[0];
  mode.SizeOfInfo = sizeof(efi_graphics_output_mode_information);
}

void fake_graphics_output::install(fake_handles& handles) {
  firmware = &handles.firmware();
  // A test may have replaced the mode list since construction.
  mode.MaxMode = static_cast<uint32_t>(modes.size());
  if (modes.empty()) {
    mode.Mode = 0;
    mode.Info = nullptr;
  } else {
    set_current(0);
  }
  handles.add(this, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &proto);
}

void fake_graphics_output::set_current(uint32_t mode_number) {
  mode.Mode = mode_number;
  mode.Info = &modes[mode_number];
  const efi_graphics_output_mode_information& info = modes[mode_number];
  screen.assign(size_t{info.HorizontalResolution} * info.VerticalResolution, efi_graphics_output_blt_pixel{});
}
