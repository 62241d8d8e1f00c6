#include "src/boot/bmp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test/unit/builders/stub-bmp-builder.h"

namespace {

using bytes = std::vector<uint8_t>;
using pixels = std::vector<uint32_t>;  // 0xRRGGBB, top row first

constexpr uint32_t GREY = 0xC0C0C0;

std::vector<uint32_t> ramp_palette(size_t n) {
  std::vector<uint32_t> p(n);
  for (size_t i = 0; i < n; i++)
    p[i] = static_cast<uint32_t>(i * 0x010203) & 0xFFFFFF;
  return p;
}

// Parses and draws over a buffer filled with `under`; the status of the first step that fails.
efi_status draw(const bytes& file, uint32_t under, pixels* out) {
  bmp_info info;
  efi_status s = bmp_parse(file, &info);
  if (s != EFI_SUCCESS)
    return s;
  std::vector<efi_graphics_output_blt_pixel> buffer(size_t{info.width} * info.height);
  for (auto& p : buffer)
    p = {static_cast<uint8_t>(under), static_cast<uint8_t>(under >> 8), static_cast<uint8_t>(under >> 16), 0x5A};
  s = bmp_draw(info, buffer);
  out->clear();
  for (const auto& p : buffer) {
    // The reserved byte is the firmware's: the decoder never writes it.
    EXPECT_EQ(p.Reserved, 0x5A);
    out->push_back(uint32_t{p.Red} << 16 | uint32_t{p.Green} << 8 | p.Blue);
  }
  return s;
}

bytes le32s(std::initializer_list<uint32_t> words) {
  bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++)
      b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

struct draw_case {
  const char* name;
  bmp_builder bmp;
  uint32_t under;
  pixels want;
};

bmp_builder picture(uint32_t width, uint32_t height, uint16_t bits, std::vector<std::vector<uint8_t>> rows,
                    uint32_t header_size = 40, uint32_t compression = 0) {
  bmp_builder b;
  b.width = width;
  b.height = height;
  b.bit_count = bits;
  b.rows = std::move(rows);
  b.header_size = header_size;
  b.compression = compression;
  if (bits <= 8)
    b.colour_table = ramp_palette(size_t{1} << bits);
  return b;
}

bmp_builder with_masks(bmp_builder b, uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha) {
  b.masks[0] = red;
  b.masks[1] = green;
  b.masks[2] = blue;
  b.masks[3] = alpha;
  return b;
}

uint32_t ramp(uint32_t i) {
  return (i * 0x010203) & 0xFFFFFF;
}

TEST(bmp, every_depth_and_header_size_draws_exact_pixels) {
  const draw_case cases[] = {
      // Ten pixels: the second byte is used for two bits only, and its stray bits draw nothing.
      {"1 bit, last byte partly used",
       picture(10, 2, 1, {{0b10110010, 0b11111111}, {0b01001101, 0b01000000}}),
       0,
       {ramp(0), ramp(1), ramp(0), ramp(0), ramp(1), ramp(1), ramp(0), ramp(1), ramp(0), ramp(1),  // top
        ramp(1), ramp(0), ramp(1), ramp(1), ramp(0), ramp(0), ramp(1), ramp(0), ramp(1), ramp(1)}},
      // Three pixels: the low nibble of the second byte is padding and never reaches a row.
      {"4 bits, odd width",
       picture(3, 2, 4, {{0x12, 0x3F}, {0xAB, 0xCE}}),
       0,
       {ramp(0xA), ramp(0xB), ramp(0xC), ramp(1), ramp(2), ramp(3)}},
      {"8 bits", picture(2, 1, 8, {{0x05, 0xFF}}), 0, {ramp(5), ramp(255)}},
      {"24 bits",
       picture(2, 2, 24, {{0x01, 0x02, 0x03, 0xFF, 0xFE, 0xFD}, {0x30, 0x20, 0x10, 0, 0, 0}}),
       GREY,
       {0x102030, 0x000000, 0x030201, 0xFDFEFF}},
      // Default masks: 5-5-5 with scale 8, each value then drawn as (c x 255) >> 8.
      {"16 bits, 40-byte header",
       picture(3, 1, 16, {{0x00, 0x7C, 0x21, 0x04, 0xFF, 0xFF}}),
       GREY,
       {0xF70000, 0x070707, 0xF7F7F7}},
      {"16 bits 5-6-5, 56-byte header",
       with_masks(picture(2, 1, 16, {{0xE0, 0x07, 0xFF, 0xFF}}, 56, 3), 0xF800, 0x07E0, 0x001F, 0),
       0,
       {0x00FB00, 0xF7FBF7}},
      // A 52-byte header has the colour masks only; here red and blue are swapped.
      {"16 bits, 52-byte header",
       with_masks(picture(1, 1, 16, {{0x1F, 0x00}}, 52, 3), 0x001F, 0x03E0, 0x7C00, 0),
       0,
       {0xF70000}},
      // The alpha byte is not read without a mask for it.
      {"32 bits, 40-byte header",
       picture(2, 1, 32, {{0x01, 0x80, 0xFF, 0x12, 0xFF, 0xFF, 0xFF, 0x00}}),
       GREY,
       {0xFE7F00, 0xFEFEFE}},
      {"32 bits, 52-byte header swaps red and blue",
       with_masks(picture(1, 1, 32, {{0xFF, 0x00, 0x00, 0x00}}, 52, 3), 0x000000FF, 0x0000FF00, 0x00FF0000, 0),
       0,
       {0xFE0000}},
      // Over grey: transparent is (0xC0 x 255) >> 8, half red blends both.
      {"32 bits with alpha, 56-byte header",
       with_masks(picture(3, 1, 32, {le32s({0x00FFFFFF, 0xFF102030, 0x80FF0000})}, 56, 3), 0x00FF0000, 0x0000FF00,
                  0x000000FF, 0xFF000000),
       GREY,
       {0xBFBFBF, 0x0F1F2F, 0xDE5F5F}},
      {"32 bits with alpha, 108-byte header",
       with_masks(picture(1, 1, 32, {le32s({0x80FF0000})}, 108, 3), 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000),
       0,
       {0x7F0000}},
      {"32 bits with alpha, 124-byte header, alpha 0 over black",
       with_masks(picture(1, 1, 32, {le32s({0x00FFFFFF})}, 124, 3), 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000),
       0,
       {0x000000}},
      // An alpha mask of 0 in a long header means no alpha.
      {"32 bits, 124-byte header, no alpha mask",
       with_masks(picture(1, 1, 32, {le32s({0x00102030})}, 124, 3), 0x00FF0000, 0x0000FF00, 0x000000FF, 0),
       GREY,
       {0x0F1F2F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pixels got;
    ASSERT_EQ(draw(c.bmp.build(), c.under, &got), EFI_SUCCESS);
    EXPECT_EQ(got, c.want);
  }
}

TEST(bmp, a_palette_of_colours_used_takes_the_place_of_a_full_one) {
  // 16 bits with three mask words after a 40-byte header: with biClrUsed 3 the gap is a colour
  // table, and the default 5-5-5 masks decode.
  bmp_builder b = picture(1, 1, 16, {{0x00, 0x7C}}, 40, 3);
  b.colour_table = {0xF800, 0x07E0, 0x001F};
  b.colours_used = 3;
  pixels got;
  ASSERT_EQ(draw(b.build(), 0, &got), EFI_SUCCESS);
  EXPECT_EQ(got, pixels{0xF70000});

  bmp_builder eight = picture(1, 1, 8, {{0xFF}});
  eight.colours_used = 256;
  ASSERT_EQ(draw(eight.build(), 0, &got), EFI_SUCCESS);
  EXPECT_EQ(got, pixels{ramp(255)});
}

TEST(bmp, every_broken_rule_is_refused) {
  auto changed = [](auto change) {
    bmp_builder b = picture(4, 2, 24, {});
    change(&b);
    return b.build();
  };
  auto bytes_changed = [](bmp_builder b, auto change) {
    bytes file = b.build();
    change(&file);
    return file;
  };
  struct refusal {
    const char* name;
    bytes file;
  };
  const refusal cases[] = {
      {"shorter than the headers", bytes(53, 0)},
      {"signature", bytes_changed(picture(4, 2, 24, {}), [](bytes* f) { (*f)[1] = 'N'; })},
      {"bfSize one byte more", changed([](bmp_builder* b) { b->file_size = 14 + 40 + 24 + 1; })},
      {"bfSize one byte less", changed([](bmp_builder* b) { b->file_size = 14 + 40 + 24 - 1; })},
      {"bfSize below bfOffBits", bytes_changed(picture(4, 2, 24, {}),
                                               [](bytes* f) {
                                                 (*f)[10] = 0xFF;
                                                 (*f)[11] = 0xFF;
                                               })},
      {"biSize 39", bytes_changed(picture(4, 2, 24, {}), [](bytes* f) { (*f)[14] = 39; })},
      {"biSize past the file", bytes_changed(picture(4, 2, 24, {}), [](bytes* f) { (*f)[14] = 100; })},
      {"2 bits", changed([](bmp_builder* b) { b->bit_count = 2; })},
      {"0 bits", changed([](bmp_builder* b) { b->bit_count = 0; })},
      {"24 bits with bitfields", changed([](bmp_builder* b) { b->compression = 3; })},
      {"8-bit RLE",
       [] {
         bmp_builder b = picture(4, 2, 8, {});
         b.compression = 1;
         return b.build();
       }()},
      {"32 bits, compression 2",
       [] {
         bmp_builder b = picture(1, 1, 32, {});
         b.compression = 2;
         return b.build();
       }()},
      {"width 0", changed([](bmp_builder* b) { b->width = 0; })},
      {"height 0", changed([](bmp_builder* b) { b->height = 0; })},
      {"top-down, height -50", changed([](bmp_builder* b) { b->height = 0xFFFFFFCE; })},
      {"width above 2^26 bits",
       [] {
         bmp_builder b = picture(1, 1, 32, {});
         b.width = (1u << 26) / 32 + 1;
         return b.build();
       }()},
      {"height above 2^26 bits",
       [] {
         bmp_builder b = picture(1024, 1, 32, {});
         b.height = (1u << 26) / 32 / 1024 + 1;
         return b.build();
       }()},
      {"pixel data one byte short", bytes_changed(picture(4, 2, 24, {}),
                                                  [](bytes* f) {
                                                    f->pop_back();
                                                    (*f)[2] = static_cast<uint8_t>(f->size());
                                                  })},
      {"pixels inside the header", changed([](bmp_builder* b) { b->pixel_offset = 14 + 39; })},
      {"8 bits, only 16 colours used",
       [] {
         bmp_builder b = picture(4, 2, 8, {});
         b.colour_table = ramp_palette(16);
         b.colours_used = 16;
         return b.build();
       }()},
      {"8 bits, no colour table",
       [] {
         bmp_builder b = picture(4, 2, 8, {});
         b.colour_table.clear();
         return b.build();
       }()},
      {"1 bit, one colour",
       [] {
         bmp_builder b = picture(4, 2, 1, {});
         b.colour_table = {0};
         return b.build();
       }()},
      {"16 bits, mask words but biClrUsed 0",
       [] {
         bmp_builder b = picture(1, 1, 16, {}, 40, 3);
         b.colour_table = {0xF800, 0x07E0, 0x001F};
         return b.build();
       }()},
      {"24 bits with a gap", changed([](bmp_builder* b) { b->colour_table = {0}; })},
      // 0x40000001 x 4 is 4 in 32 bits: counted in 64, the gap of one entry does not match.
      {"biClrUsed whose size wraps in 32 bits",
       [] {
         bmp_builder b = picture(4, 2, 24, {});
         b.colour_table = {0};
         b.colours_used = 0x40000001;
         return b.build();
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bmp_info info;
    EXPECT_EQ(bmp_parse(c.file, &info), EFI_INVALID_PARAMETER);
  }
  bmp_info info;
  EXPECT_EQ(bmp_parse(picture(4, 2, 24, {}).build(), &info), EFI_SUCCESS);
}

TEST(bmp, masks_that_cannot_decode_are_refused_when_drawing) {
  struct mask_case {
    const char* name;
    uint32_t header_size;
    uint32_t masks[4];
  };
  const mask_case cases[] = {
      {"zero masks, 124-byte header", 124, {0, 0, 0, 0}},
      {"zero green", 56, {0xFF0000, 0, 0xFF, 0}},
      {"all-ones red", 52, {0xFFFFFFFF, 0xFF00, 0xFF, 0}},
      {"all-ones alpha", 56, {0xFF0000, 0xFF00, 0xFF, 0xFFFFFFFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bmp_builder b = with_masks(picture(1, 1, 32, {}, c.header_size, 3), c.masks[0], c.masks[1], c.masks[2], c.masks[3]);
    pixels got;
    EXPECT_EQ(draw(b.build(), 0, &got), EFI_INVALID_PARAMETER);
  }
}

}  // namespace
