/*
 * Runs graphics_splash on bitmap files built in memory, against a fake 1024 by 768 screen and a
 * fake console control. The fixture installs both fakes before each test, and show() hands over
 * the file bytes. The tests then judge the returned status, the recorded Blt calls, the pixels
 * left on the screen, the console mode and the log of firmware calls. That log and the Blt list
 * grow from run to run, so a test that runs the splash more than once resets what it is about to
 * inspect. The last test leaves the splash out and checks the fake Blt itself.
 */
#include "src/boot/splash.h"

#include <cstring>
#include <string>
#include <vector>

#include "test/fake-firmware/console-control.h"
#include "test/fake-firmware/graphics-output.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-bmp-builder.h"

namespace {

using bytes = std::vector<uint8_t>;

// Packs a pixel as 0x00RRGGBB and drops the reserved byte, so comparisons see colour only.
uint32_t rgb(const efi_graphics_output_blt_pixel& p) {
  return uint32_t{p.Red} << 16 | uint32_t{p.Green} << 8 | p.Blue;
}

// A 24-bit picture whose pixel (x, y), counted from the top, is 0x00yyxx + 0x800000.
bmp_builder numbered_picture(uint32_t width, uint32_t height) {
  bmp_builder b;
  b.width = width;
  b.height = height;
  for (uint32_t r = 0; r < height; r++) {
    std::vector<uint8_t> row;
    // Rows are stored bottom-up: r = 0 is the lowest line of the picture. With height 50, the
    // first row stored has y = 49.
    uint32_t y = height - 1 - r;
    for (uint32_t x = 0; x < width; x++) {
      // Bytes go in as blue, green, red, so pixel (3, 2) reads back as 0x800203. The casts keep
      // the low eight bits, so coordinates from 256 up repeat.
      row.push_back(static_cast<uint8_t>(x));
      row.push_back(static_cast<uint8_t>(y));
      row.push_back(0x80);
    }
    b.rows.push_back(row);
  }
  return b;
}

// One transparent and one opaque 32-bit pixel with an alpha mask.
bmp_builder alpha_picture() {
  bmp_builder b;
  b.width = 2;
  b.height = 1;
  b.bit_count = 32;
  b.compression = 3;
  b.header_size = 124;
  b.masks[0] = 0x00FF0000;
  b.masks[1] = 0x0000FF00;
  b.masks[2] = 0x000000FF;
  b.masks[3] = 0xFF000000;
  // Read little-endian through the masks: 0x00FFFFFF is white with alpha 0, and 0xFF102030 is
  // opaque with red 0x10, green 0x20 and blue 0x30.
  b.rows = {{0xFF, 0xFF, 0xFF, 0x00, 0x30, 0x20, 0x10, 0xFF}};
  return b;
}

class splash : public stub_test {
 protected:
  fake_graphics_output gop;
  fake_console_control console_control;

  splash() {
    gop.install(fw);
    console_control.install(fw);
  }

  efi_status show(const bytes& file) { return graphics_splash(file.data(), file.size()); }

  // Looks through the calls logged since the last reset. The entries are C strings, so they are
  // compared by content, not by pointer.
  bool allocated_pool() const {
    for (const char* call : fw.calls())
      if (std::string(call) == "AllocatePool")
        return true;
    return false;
  }
};

TEST_F(splash, the_picture_is_drawn_centred_on_black) {
  ASSERT_EQ(show(numbered_picture(100, 50).build()), EFI_SUCCESS);
  ASSERT_EQ(gop.blt_calls.size(), 3u);
  EXPECT_EQ(gop.blt_calls[0].operation, EfiBltVideoFill);
  EXPECT_EQ(gop.blt_calls[0].width, 1024u);
  EXPECT_EQ(gop.blt_calls[0].height, 768u);
  EXPECT_EQ(gop.blt_calls[1].operation, EfiBltVideoToBltBuffer);
  // Centred: (1024 - 100) / 2 = 462 and (768 - 50) / 2 = 359. The area read back and the area
  // written must be the same.
  EXPECT_EQ(gop.blt_calls[1].source_x, 462u);
  EXPECT_EQ(gop.blt_calls[1].source_y, 359u);
  EXPECT_EQ(gop.blt_calls[2].operation, EfiBltBufferToVideo);
  EXPECT_EQ(gop.blt_calls[2].destination_x, 462u);
  EXPECT_EQ(gop.blt_calls[2].destination_y, 359u);
  EXPECT_EQ(console_control.mode, EfiConsoleControlScreenGraphics);

  for (size_t y = 0; y < 768; y++)
    for (size_t x = 0; x < 1024; x++) {
      bool inside = x >= 462 && x < 562 && y >= 359 && y < 409;
      uint32_t want = inside ? 0x800000 | static_cast<uint32_t>((y - 359) << 8 | (x - 462)) : 0;
      ASSERT_EQ(rgb(gop.pixel(x, y)), want) << x << "," << y;
    }
}

TEST_F(splash, apple_firmware_gets_a_grey_background_under_the_alpha) {
  struct vendor_case {
    const char16_t* vendor;
    uint32_t background, transparent;
  };
  const vendor_case cases[] = {
      {u"EDK II", 0x000000, 0x000000},
      {u"Apple", 0xC0C0C0, 0xBFBFBF},
      {u"aPPLE", 0xC0C0C0, 0xBFBFBF},
      {u"Apple Inc.", 0x000000, 0x000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vendor, c.vendor + std::char_traits<char16_t>::length(c.vendor)));
    fw.set_firmware_vendor(c.vendor, 0x10000);
    ASSERT_EQ(show(alpha_picture().build()), EFI_SUCCESS);
    EXPECT_EQ(rgb(gop.pixel(0, 0)), c.background);
    // The 2 by 1 picture lands at x = (1024 - 2) / 2 = 511 and y = 767 / 2 = 383, rounded down.
    // Blending costs one step per non-zero channel: 0xC0 becomes 0xBF here, and the opaque
    // 0x102030 beside it becomes 0x0F1F2F.
    EXPECT_EQ(rgb(gop.pixel(511, 383)), c.transparent);
    EXPECT_EQ(rgb(gop.pixel(512, 383)), 0x0F1F2Fu);
  }
}

TEST_F(splash, a_picture_larger_than_the_screen_is_refused_before_anything) {
  for (auto [w, h] : {std::pair{1025u, 10u}, std::pair{10u, 769u}}) {
    SCOPED_TRACE(w);
    // Without this, an allocation logged by an earlier run would count against this one.
    fw.reset_calls();
    gop.blt_calls.clear();
    EXPECT_EQ(show(numbered_picture(w, h).build()), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(gop.blt_calls.empty());
    EXPECT_FALSE(allocated_pool());
  }
  // The whole screen is still a picture that fits.
  EXPECT_EQ(show(numbered_picture(1024, 768).build()), EFI_SUCCESS);
  // Both coordinates wrap in the picture: 1023 and 767 each have the low byte 0xFF.
  EXPECT_EQ(rgb(gop.pixel(1023, 767)), 0x80FFFFu);
}

TEST_F(splash, a_refused_picture_draws_nothing_and_bad_masks_leave_the_fill) {
  bytes broken = numbered_picture(4, 4).build();
  broken[2]++;  // bfSize off by one
  EXPECT_EQ(show(broken), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gop.blt_calls.empty());

  bmp_builder zero_masks = alpha_picture();
  for (auto& m : zero_masks.masks)
    m = 0;
  EXPECT_EQ(show(zero_masks.build()), EFI_INVALID_PARAMETER);
  // Bad masks are noticed only after the fill and the read-back, so two calls remain and the final
  // draw and console switch never happen.
  ASSERT_EQ(gop.blt_calls.size(), 2u);
  EXPECT_EQ(gop.blt_calls[0].operation, EfiBltVideoFill);
  EXPECT_EQ(console_control.mode, EfiConsoleControlScreenText);
}

TEST_F(splash, without_graphics_output_nothing_happens) {
  handles.entries.clear();
  EXPECT_EQ(show(numbered_picture(4, 4).build()), EFI_NOT_FOUND);
  EXPECT_TRUE(gop.blt_calls.empty());
}

// Every firmware call the splash makes, failing in turn: the splash returns an error, frees
// what it took, and never halts; the console switch is not reached after a failed Blt.
TEST_F(splash, every_failing_firmware_call_is_returned_and_frees_its_buffer) {
  const bytes file = numbered_picture(8, 4).build();
  fw.reset_calls();
  ASSERT_EQ(show(file), EFI_SUCCESS);
  // Copied because the loop resets the call log. Calls are numbered from 1, hence names[k - 1].
  const std::vector<std::string> names(fw.calls().begin(), fw.calls().end());
  for (size_t k = 1; k <= names.size(); k++) {
    const std::string& call = names[k - 1];
    SCOPED_TRACE(call + " #" + std::to_string(k));
    fw.reset_calls();
    // A successful run leaves the console in graphics mode; each run must start from the same
    // state as the first.
    console_control.mode = EfiConsoleControlScreenText;
    fw.fail_call(k, EFI_DEVICE_ERROR);
    efi_status s = show(file);
    if (call == "AllocatePool")
      EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
    // The protocol lookup and the three Blt calls; the console-control calls decide for
    // themselves (a firmware without that protocol has nothing to switch).
    if (call == "fake_blt" || k == 1)
      EXPECT_EQ(s, EFI_DEVICE_ERROR);
    // A block the firmware refused to free is the firmware's to keep.
    if (call == "FreePool")
      memory.keep_live("FreePool failed");
    EXPECT_EQ(memory.leaks(), "");
  }
  fw.reset_calls();
  memory.fail_after(0);
  EXPECT_EQ(show(file), EFI_OUT_OF_RESOURCES);
  memory.stop_failing();
}

// The firmware's Blt as the fake models it: a rectangle must lie wholly on the screen.
TEST_F(splash, the_fake_blt_refuses_rectangles_off_the_screen) {
  struct blt_case {
    const char* name;
    efi_graphics_output_blt_operation operation;
    size_t x, y, width, height;
    efi_status want;
  };
  // Each refused case but the row one breaks the width limit: 1 + 1024 and 1000 + 25 both give
  // 1025. In the last, 2 + SIZE_MAX wraps to 1, which a plain check of the sum would accept.
  const blt_case cases[] = {
      {"whole screen", EfiBltVideoFill, 0, 0, 1024, 768, EFI_SUCCESS},
      {"last pixel", EfiBltBufferToVideo, 1023, 767, 1, 1, EFI_SUCCESS},
      {"one column too wide", EfiBltVideoFill, 1, 0, 1024, 1, EFI_INVALID_PARAMETER},
      {"one row too low", EfiBltBufferToVideo, 0, 768, 1, 1, EFI_INVALID_PARAMETER},
      {"read past the right", EfiBltVideoToBltBuffer, 1000, 0, 25, 1, EFI_INVALID_PARAMETER},
      {"width that wraps", EfiBltVideoFill, 2, 0, SIZE_MAX, 1, EFI_INVALID_PARAMETER},
  };
  std::vector<efi_graphics_output_blt_pixel> buffer(1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's x and y belong to whichever side is the screen: the source when reading from
    // video, otherwise the destination.
    bool to_screen = c.operation != EfiBltVideoToBltBuffer;
    EXPECT_EQ(gop.proto.Blt(&gop.proto, buffer.data(), c.operation, to_screen ? 0 : c.x, to_screen ? 0 : c.y,
                            to_screen ? c.x : 0, to_screen ? c.y : 0, c.width, c.height, 0),
              c.want);
  }
}

}  // namespace
