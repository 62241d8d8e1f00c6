#pragma once
// Windows BMP pictures: the header checks and the conversion of the rows into Blt pixels.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/efi/protocol/graphics-output.h"
#include "platform/efi/status.h"

// What the checks found out about an accepted picture. The spans point into the file.
struct bmp_info {
  uint32_t width = 0;
  uint32_t height = 0;  // rows are stored bottom-up
  uint16_t bit_count = 0;
  uint32_t header_size = 0;  // biSize
  uint32_t compression = 0;
  uint64_t row_size = 0;             // bytes per stored row, padding included
  std::span<const uint8_t> palette;  // 4-byte entries {blue, green, red, reserved}
  std::span<const uint8_t> pixels;   // from bfOffBits to the end of the file
  uint32_t masks[4] = {};            // red, green, blue, alpha, as the header gives them
};

// The largest picture accepted, in bits.
constexpr uint64_t BMP_MAX_BITS = uint64_t{1} << 26;

// Checks the file's headers, palette and size. EFI_INVALID_PARAMETER for any rule broken; on
// success *out_info describes the picture.
efi_status bmp_parse(std::span<const uint8_t> file, bmp_info* out_info);

// Draws the picture into buffer, width x height pixels, top row first. The buffer holds what
// lies under the picture: palette and 24-bit colours replace it, 16- and 32-bit pixels are
// blended over it by their alpha. Only the three colour bytes of a pixel are written.
// EFI_INVALID_PARAMETER for a 16- or 32-bit picture whose masks cannot be decoded (then the
// buffer may be partly drawn), or a buffer of another size.
efi_status bmp_draw(const bmp_info& info, std::span<efi_graphics_output_blt_pixel> buffer);
