// BMP checks and row conversion.

#include "src/boot/bmp.h"

#include <bit>

namespace {

constexpr size_t FILE_HEADER_SIZE = 14;
constexpr size_t MIN_FILE_SIZE = 54;
constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_BITFIELDS = 3;

uint32_t le16(std::span<const uint8_t> data, size_t offset) {
  return static_cast<uint32_t>(data[offset] | data[offset + 1] << 8);
}

uint32_t le32(std::span<const uint8_t> data, size_t offset) {
  return le16(data, offset) | le16(data, offset + 2) << 16;
}

bool depth_allowed(uint32_t bit_count, uint32_t compression) {
  switch (bit_count) {
  case 1:
  case 4:
  case 8:
  case 24:
    return compression == BI_RGB;
  case 16:
  case 32:
    return compression == BI_RGB || compression == BI_BITFIELDS;
  default:
    return false;
  }
}

// One colour channel of a 16- or 32-bit pixel.
struct channel {
  uint32_t mask = 0;
  uint32_t shift = 0;
  uint64_t scale = 0;

  explicit channel(uint32_t m) : mask(m) {
    if (m == 0)
      return;
    shift = static_cast<uint32_t>(std::countr_zero(m));
    // A full mask is refused before this, so the width is at most 31 bits.
    scale = 255 / ((uint64_t{1} << std::popcount(m)) - 1);
  }
  uint8_t value(uint32_t pixel) const { return static_cast<uint8_t>(((pixel & mask) >> shift) * scale); }
};

uint8_t blend(uint8_t value, uint8_t old, uint32_t alpha) {
  return static_cast<uint8_t>((value * alpha + old * (255 - alpha)) >> 8);
}

void set_from_palette(efi_graphics_output_blt_pixel* out, std::span<const uint8_t> palette, uint32_t index) {
  // The checks require a palette entry for every index the depth can hold.
  out->Blue = palette[4 * index];
  out->Green = palette[4 * index + 1];
  out->Red = palette[4 * index + 2];
}

}  // namespace

efi_status bmp_parse(std::span<const uint8_t> file, bmp_info* out_info) {
  uint64_t size = file.size();
  if (size < MIN_FILE_SIZE || file[0] != 'B' || file[1] != 'M')
    return EFI_INVALID_PARAMETER;
  uint64_t file_size = le32(file, 2);
  uint64_t pixel_offset = le32(file, 10);
  if (file_size < pixel_offset || file_size != size)
    return EFI_INVALID_PARAMETER;

  uint64_t header_size = le32(file, 14);
  if (header_size < 40 || size - FILE_HEADER_SIZE < header_size)
    return EFI_INVALID_PARAMETER;

  uint32_t width = le32(file, 18);
  uint32_t height = le32(file, 22);
  uint32_t bit_count = le16(file, 28);
  uint32_t compression = le32(file, 30);
  uint64_t colours_used = le32(file, 46);
  if (!depth_allowed(bit_count, compression))
    return EFI_INVALID_PARAMETER;
  if (width == 0 || height == 0)
    return EFI_INVALID_PARAMETER;
  // Read as unsigned, a top-down (negative) height is far above this bound.
  uint64_t max_pixels = BMP_MAX_BITS / bit_count;
  if (width > max_pixels || height > max_pixels / width)
    return EFI_INVALID_PARAMETER;

  // In 64 bits throughout: no product of header fields can wrap.
  uint64_t row_size = (uint64_t{width} * bit_count + 31) / 32 * 4;
  if (file_size - pixel_offset < row_size * height)
    return EFI_INVALID_PARAMETER;
  uint64_t palette_offset = FILE_HEADER_SIZE + header_size;
  if (pixel_offset < palette_offset)
    return EFI_INVALID_PARAMETER;
  uint64_t gap = pixel_offset - palette_offset;
  uint64_t full_palette = bit_count <= 8 ? (uint64_t{1} << bit_count) * 4 : 0;
  if (gap > 0) {
    if (colours_used != 0 ? gap != colours_used * 4 : (bit_count > 8 || gap != full_palette))
      return EFI_INVALID_PARAMETER;
  }
  if (bit_count <= 8 && gap < full_palette)
    return EFI_INVALID_PARAMETER;

  bmp_info info;
  info.width = width;
  info.height = height;
  info.bit_count = static_cast<uint16_t>(bit_count);
  info.header_size = static_cast<uint32_t>(header_size);
  info.compression = compression;
  info.row_size = row_size;
  info.palette = file.subspan(static_cast<size_t>(palette_offset), static_cast<size_t>(gap));
  info.pixels = file.subspan(static_cast<size_t>(pixel_offset));
  if (header_size >= 52 && (bit_count == 16 || bit_count == 32)) {
    for (size_t i = 0; i < 3; i++)
      info.masks[i] = le32(file, 54 + 4 * i);
    if (header_size >= 56)
      info.masks[3] = le32(file, 66);
  }
  *out_info = info;
  return EFI_SUCCESS;
}

efi_status bmp_draw(const bmp_info& info, std::span<efi_graphics_output_blt_pixel> buffer) {
  uint64_t width = info.width;
  uint64_t height = info.height;
  if (buffer.size() != width * height)
    return EFI_INVALID_PARAMETER;

  uint32_t masks[4] = {0x7C00, 0x03E0, 0x001F, 0};
  if (info.bit_count == 32) {
    masks[0] = 0x00FF0000;
    masks[1] = 0x0000FF00;
    masks[2] = 0x000000FF;
  }
  bool direct = info.bit_count == 16 || info.bit_count == 32;
  if (direct && info.header_size >= 52) {
    for (size_t i = 0; i < 3; i++)
      masks[i] = info.masks[i];
    masks[3] = info.header_size >= 56 ? info.masks[3] : 0;
  }
  if (direct) {
    for (size_t i = 0; i < 4; i++)
      if (masks[i] == UINT32_MAX || (i < 3 && masks[i] == 0))
        return EFI_INVALID_PARAMETER;
  }
  const channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);

  for (uint64_t r = 0; r < height; r++) {
    std::span<const uint8_t> row = info.pixels.subspan(static_cast<size_t>(r * info.row_size));
    efi_graphics_output_blt_pixel* out = buffer.data() + (height - 1 - r) * width;
    // Exactly width pixels per row at every depth: a last, partly used byte still draws its
    // pixels, and its unused bits never reach the next row.
    for (uint64_t x = 0; x < width; x++, out++) {
      auto i = static_cast<size_t>(x);
      switch (info.bit_count) {
      case 1:
        set_from_palette(out, info.palette, (row[i / 8] >> (7 - i % 8)) & 1);
        break;
      case 4:
        set_from_palette(out, info.palette, (row[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xF);
        break;
      case 8:
        set_from_palette(out, info.palette, row[i]);
        break;
      case 24:
        out->Blue = row[3 * i];
        out->Green = row[3 * i + 1];
        out->Red = row[3 * i + 2];
        break;
      default: {
        uint32_t pixel = info.bit_count == 16 ? le16(row, 2 * i) : le32(row, 4 * i);
        uint32_t a = alpha.mask != 0 ? alpha.value(pixel) : 255;
        out->Red = blend(red.value(pixel), out->Red, a);
        out->Green = blend(green.value(pixel), out->Green, a);
        out->Blue = blend(blue.value(pixel), out->Blue, a);
        break;
      }
      }
    }
  }
  return EFI_SUCCESS;
}
