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

bool on_screen(size_t x, size_t y, size_t width, size_t height, size_t screen_width, size_t screen_height) {
  return x <= screen_width && width <= screen_width - x && y <= screen_height && height <= screen_height - y;
}

efi_status EFIAPI fake_blt(efi_graphics_output_protocol* self, efi_graphics_output_blt_pixel* buffer,
                           efi_graphics_output_blt_operation operation, size_t source_x, size_t source_y,
                           size_t destination_x, size_t destination_y, size_t width, size_t height, size_t delta) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_graphics_output* g = gop_of(self);
  g->blt_calls.push_back({operation, source_x, source_y, destination_x, destination_y, width, height, delta});
  if (!g->mode.Info || operation >= EfiGraphicsOutputBltOperationMax || width == 0 || height == 0)
    return EFI_INVALID_PARAMETER;
  size_t screen_width = g->mode.Info->HorizontalResolution;
  size_t screen_height = g->mode.Info->VerticalResolution;
  g->frame.resize(screen_width * screen_height);
  if (operation != EfiBltVideoToVideo && !buffer)
    return EFI_INVALID_PARAMETER;
  // A delta of 0 is a buffer exactly width pixels wide.
  size_t stride =
      (delta == 0 ? width * sizeof(efi_graphics_output_blt_pixel) : delta) / sizeof(efi_graphics_output_blt_pixel);
  auto screen = [&](size_t x, size_t y) -> efi_graphics_output_blt_pixel& { return g->frame[y * screen_width + x]; };
  switch (operation) {
  case EfiBltVideoFill:
    if (!on_screen(destination_x, destination_y, width, height, screen_width, screen_height))
      return EFI_INVALID_PARAMETER;
    for (size_t y = 0; y < height; y++)
      for (size_t x = 0; x < width; x++)
        screen(destination_x + x, destination_y + y) = *buffer;
    return EFI_SUCCESS;
  case EfiBltVideoToBltBuffer:
    if (!on_screen(source_x, source_y, width, height, screen_width, screen_height))
      return EFI_INVALID_PARAMETER;
    for (size_t y = 0; y < height; y++)
      for (size_t x = 0; x < width; x++)
        buffer[(destination_y + y) * stride + destination_x + x] = screen(source_x + x, source_y + y);
    return EFI_SUCCESS;
  case EfiBltBufferToVideo:
    if (!on_screen(destination_x, destination_y, width, height, screen_width, screen_height))
      return EFI_INVALID_PARAMETER;
    for (size_t y = 0; y < height; y++)
      for (size_t x = 0; x < width; x++)
        screen(destination_x + x, destination_y + y) = buffer[(source_y + y) * stride + source_x + x];
    return EFI_SUCCESS;
  default:
    if (!on_screen(source_x, source_y, width, height, screen_width, screen_height) ||
        !on_screen(destination_x, destination_y, width, height, screen_width, screen_height))
      return EFI_INVALID_PARAMETER;
    std::vector<efi_graphics_output_blt_pixel> copy(g->frame);
    for (size_t y = 0; y < height; y++)
      for (size_t x = 0; x < width; x++)
        screen(destination_x + x, destination_y + y) = copy[(source_y + y) * screen_width + source_x + x];
    return EFI_SUCCESS;
  }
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
  frame.assign(size_t{info.HorizontalResolution} * info.VerticalResolution, efi_graphics_output_blt_pixel{});
}

efi_graphics_output_blt_pixel fake_graphics_output::pixel(size_t x, size_t y) const {
  size_t screen_width = mode.Info ? mode.Info->HorizontalResolution : 0;
  if (y * screen_width + x >= frame.size())
    return {};  // never drawn on
  return frame[y * screen_width + x];
}
