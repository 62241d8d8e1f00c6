#pragma once
// Windows BMP files as bytes: the file and info headers, the colour table, then the rows padded
// to 4 bytes. By default a valid 2 x 2 24-bit picture; a test changes the field under test, and
// build() fills in bfSize and bfOffBits unless they are set.

#include <cstdint>
#include <optional>
#include <vector>

struct bmp_builder {
  uint32_t width = 2;
  uint32_t height = 2;  // as stored: write 0xFFFFFFCE for -50
  uint16_t bit_count = 24;
  uint32_t compression = 0;
  uint32_t header_size = 40;  // biSize; the header bytes past 40 hold the masks and then zeros
  uint32_t colours_used = 0;
  uint32_t masks[4] = {};                  // red, green, blue, alpha at offsets 54, 58, 62, 66 when they fit
  std::vector<uint32_t> colour_table;      // little-endian words between the header and the pixels
  std::vector<std::vector<uint8_t>> rows;  // file order (bottom row first), unpadded; empty: zeros
  std::optional<uint32_t> file_size;       // bfSize; default the file's size
  std::optional<uint32_t> pixel_offset;    // bfOffBits; default where the rows start

  // The stored row size for width and bit_count.
  uint64_t row_size() const;
  std::vector<uint8_t> build() const;
};
