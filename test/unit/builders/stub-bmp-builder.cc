#include "test/unit/builders/stub-bmp-builder.h"

namespace {

void put16(std::vector<uint8_t>* b, size_t offset, uint32_t v) {
  (*b)[offset] = static_cast<uint8_t>(v);
  (*b)[offset + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>* b, size_t offset, uint32_t v) {
  put16(b, offset, v & 0xFFFF);
  put16(b, offset + 2, v >> 16);
}

}  // namespace

uint64_t bmp_builder::row_size() const {
  return (uint64_t{width} * bit_count + 31) / 32 * 4;
}

std::vector<uint8_t> bmp_builder::build() const {
  std::vector<uint8_t> b(14 + header_size, 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(&b, 14, header_size);
  if (b.size() >= 54) {
    put32(&b, 18, width);
    put32(&b, 22, height);
    put16(&b, 26, 1);
    put16(&b, 28, bit_count);
    put32(&b, 30, compression);
    put32(&b, 46, colours_used);
  }
  for (size_t i = 0; i < 4; i++)
    if (54 + 4 * i + 4 <= b.size())
      put32(&b, 54 + 4 * i, masks[i]);
  for (uint32_t word : colour_table) {
    b.resize(b.size() + 4);
    put32(&b, b.size() - 4, word);
  }
  size_t pixels = b.size();
  // Generous pictures only: tests of the size limits set width and height without rows.
  uint64_t all_rows = row_size() * height;
  if (all_rows <= (uint64_t{1} << 24)) {
    b.resize(pixels + static_cast<size_t>(all_rows), 0);
    for (size_t r = 0; r < rows.size() && r < height; r++)
      for (size_t i = 0; i < rows[r].size() && i < row_size(); i++)
        b[pixels + r * static_cast<size_t>(row_size()) + i] = rows[r][i];
  }
  put32(&b, 2, file_size.value_or(static_cast<uint32_t>(b.size())));
  put32(&b, 10, pixel_offset.value_or(static_cast<uint32_t>(pixels)));
  return b;
}
