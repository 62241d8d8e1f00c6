#include "test/fake-firmware/graphics-output.h"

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
  if (mode_number >= g->modes.size())
    return EFI_UNSUPPORTED;
  g->mode.Mode = mode_number;
  g->mode.Info = &g->modes[mode_number];
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_blt(efi_graphics_output_protocol*, efi_graphics_output_blt_pixel*,
                           efi_graphics_output_blt_operation, size_t, size_t, size_t, size_t, size_t, size_t, size_t) {
  FAKE_PROTOCOL_CALL(fake_status);
  return EFI_UNSUPPORTED;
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
  mode.Mode = 0;
  mode.Info = modes.empty() ? nullptr : &modes[0];
  handles.add(this, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &proto);
}
