// The boot splash.

#include "src/boot/splash.h"

#include <span>

#include "platform/efi/protocol/graphics-output.h"
#include "src/boot/bmp.h"
#include "src/boot/console.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"

efi_status graphics_splash(const uint8_t* content, size_t size) {
  stub_assert(content);

  efi_graphics_output_blt_pixel background{};
  if (ST->FirmwareVendor && compare_str16_nocase(ST->FirmwareVendor, u"Apple") == 0)
    background = {0xC0, 0xC0, 0xC0, 0};

  efi_graphics_output_protocol* gop = nullptr;
  efi_status s = BS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&gop));
  if (s != EFI_SUCCESS)
    return s;
  if (!gop || !gop->Mode || !gop->Mode->Info)
    return EFI_UNSUPPORTED;

  bmp_info info;
  s = bmp_parse(std::span<const uint8_t>(content, size), &info);
  if (s != EFI_SUCCESS)
    return s;

  uint32_t screen_width = gop->Mode->Info->HorizontalResolution;
  uint32_t screen_height = gop->Mode->Info->VerticalResolution;
  // Refused before anything is allocated or drawn: a picture that cannot be shown whole would
  // only cost a buffer as large as the picture, and the firmware would refuse its Blt anyway.
  if (info.width > screen_width || info.height > screen_height)
    return EFI_INVALID_PARAMETER;
  size_t x = (screen_width - info.width) / 2;
  size_t y = (screen_height - info.height) / 2;

  s = gop->Blt(gop, &background, EfiBltVideoFill, 0, 0, 0, 0, screen_width, screen_height, 0);
  if (s != EFI_SUCCESS)
    return s;

  // Not xmalloc: a firmware short of pool must not halt the boot for a picture.
  size_t n_pixels = size_t{info.width} * info.height;
  void* raw = nullptr;
  s = BS->AllocatePool(EfiLoaderData, n_pixels * sizeof(efi_graphics_output_blt_pixel), &raw);
  if (s != EFI_SUCCESS || !raw)
    return EFI_OUT_OF_RESOURCES;
  pool_ptr<efi_graphics_output_blt_pixel> buffer{static_cast<efi_graphics_output_blt_pixel*>(raw)};
  size_t delta = size_t{info.width} * sizeof(efi_graphics_output_blt_pixel);

  // The buffer starts as what is on the screen under the picture, for the alpha blend.
  s = gop->Blt(gop, buffer.get(), EfiBltVideoToBltBuffer, x, y, 0, 0, info.width, info.height, delta);
  if (s != EFI_SUCCESS)
    return s;

  s = bmp_draw(info, std::span<efi_graphics_output_blt_pixel>(buffer.get(), n_pixels));
  if (s != EFI_SUCCESS)
    return s;

  s = console_switch_mode(EfiConsoleControlScreenGraphics);
  if (s != EFI_SUCCESS)
    return s;

  return gop->Blt(gop, buffer.get(), EfiBltBufferToVideo, 0, 0, x, y, info.width, info.height, delta);
}
