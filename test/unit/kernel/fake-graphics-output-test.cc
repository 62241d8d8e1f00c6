// The fake graphics output's Blt, which the splash and framebuffer tests draw through: it draws
// inside the screen and refuses, as firmware does, any rectangle that leaves it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "test/fake-firmware/graphics-output.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

class fake_graphics_output_test : public efi_test {
 protected:
  fake_graphics_output gop;
  fake_graphics_output_test() {
    efi_graphics_output_mode_information small{};
    small.HorizontalResolution = 4;
    small.VerticalResolution = 3;
    small.PixelsPerScanLine = 4;
    gop.modes = {small};
    gop.install(handles);
  }
  efi_status blt(efi_graphics_output_blt_pixel* buffer, efi_graphics_output_blt_operation op, size_t sx, size_t sy,
                 size_t dx, size_t dy, size_t w, size_t h, size_t delta = 0) {
    return gop.proto.Blt(&gop.proto, buffer, op, sx, sy, dx, dy, w, h, delta);
  }
};

TEST_F(fake_graphics_output_test, draws_inside_the_screen_and_refuses_rectangles_that_leave_it) {
  efi_graphics_output_blt_pixel red{0, 0, 0xff, 0};
  EXPECT_EQ(blt(&red, EfiBltVideoFill, 0, 0, 1, 1, 3, 2), EFI_SUCCESS);
  std::vector<efi_graphics_output_blt_pixel> picture(4, {1, 2, 3, 0});
  picture[3] = {9, 9, 9, 0};
  // A 2x2 picture with a row length of 2 pixels, its second column put at the top-left corner.
  EXPECT_EQ(blt(picture.data(), EfiBltBufferToVideo, 1, 0, 0, 0, 1, 2, 2 * sizeof(efi_graphics_output_blt_pixel)),
            EFI_SUCCESS);
  EXPECT_EQ(gop.frame[0].Blue, 1);
  EXPECT_EQ(gop.frame[4].Blue, 9);
  EXPECT_EQ(gop.frame[5].Red, 0xff);
  EXPECT_EQ(gop.frame[11].Red, 0xff);
  EXPECT_EQ(gop.frame[3].Red, 0);

  struct off_screen_case {
    const char* name;
    size_t x, y, width, height;
  };
  const off_screen_case cases[] = {
      {"one column too wide", 1, 0, 4, 1},
      {"one row too tall", 0, 1, 1, 3},
      {"past the right edge", 4, 0, 1, 1},
      {"a width that wraps", 2, 0, SIZE_MAX, 1},
      {"empty", 0, 0, 0, 1},
  };
  std::vector<efi_graphics_output_blt_pixel> before = gop.frame;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blt(&red, EfiBltVideoFill, 0, 0, c.x, c.y, c.width, c.height), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(std::memcmp(before.data(), gop.frame.data(), before.size() * sizeof before[0]), 0);
}

}  // namespace
