// The BMP checks and the row conversion over arbitrary files. An accepted picture stays within
// the size limit and its rows within the file; drawing writes exactly the buffer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/boot/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read one byte past the file is caught.
  const std::vector<uint8_t> file(data, data + size);
  bmp_info info;
  if (bmp_parse(file, &info) != EFI_SUCCESS)
    return 0;
  uint64_t n_pixels = uint64_t{info.width} * info.height;
  if (n_pixels * info.bit_count > BMP_MAX_BITS || info.row_size * info.height > info.pixels.size())
    abort();
  if (info.bit_count <= 8 && info.palette.size() < (size_t{4} << info.bit_count))
    abort();
  // Large pictures are valid but slow to draw; the rows are the same code at any size.
  if (n_pixels > (1u << 16))
    return 0;
  std::vector<efi_graphics_output_blt_pixel> buffer(static_cast<size_t>(n_pixels), {1, 2, 3, 0x5A});
  (void)bmp_draw(info, buffer);
  for (const auto& p : buffer)
    if (p.Reserved != 0x5A)
      abort();
  return 0;
}
