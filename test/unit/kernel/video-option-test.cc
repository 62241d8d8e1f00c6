/*
 * Runs scan_video_option over a table of option strings and compares the request it leaves in
 * efi_state with the expected record. Rejected text must leave the record as it was, which is all
 * zero at the start of each case.
 */
#include "kernel/efi/video-option.h"

#include <gtest/gtest.h>

#include "kernel/efi/efi-globals.h"

namespace {

struct video_case {
  const char* name;
  const char* text;
  video_request_record want;
};

constexpr video_request_record NONE{};

// A pixel format of -1 means that the resolution named none, while 0 is rgb and 1 is bgr. Depth
// 300 keeps its low 8 bits, 300 - 256 = 44. In "mode=3,auto" the second item changes the kind but
// not the number, so the 3 remains.
const video_case VIDEO_CASES[] = {
    {"mode", "mode=3", {VIDEO_REQUEST_MODE, 3, 0, 0, 0}},
    {"hex mode", "mode=0x10", {VIDEO_REQUEST_MODE, 16, 0, 0, 0}},
    {"octal mode", "mode=010", {VIDEO_REQUEST_MODE, 8, 0, 0, 0}},
    {"mode without a number", "mode=", NONE},
    {"mode with trailing text", "mode=3x", NONE},
    {"resolution", "1024x768", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
    {"resolution rgb", "1024x768-rgb", {VIDEO_REQUEST_RESOLUTION, 1024, 768, 0, 0}},
    {"resolution bgr", "800x600-bgr", {VIDEO_REQUEST_RESOLUTION, 800, 600, 1, 0}},
    {"resolution depth", "800x600-24", {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 24}},
    {"depth truncated to 8 bits", "800x600-300", {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 44}},
    {"bad suffix", "800x600-xyz", NONE},
    {"suffix with trailing text", "800x600-rgbx", NONE},
    {"no height", "1024x", NONE},
    {"no width", "x768", NONE},
    {"upper-case x", "1024X768", NONE},
    {"auto", "auto", {VIDEO_REQUEST_AUTO, 0, 0, 0, 0}},
    {"list", "list", {VIDEO_REQUEST_LIST, 0, 0, 0, 0}},
    {"auto with trailing text", "autox", NONE},
    {"last accepted wins", "mode=3,auto", {VIDEO_REQUEST_AUTO, 3, 0, 0, 0}},
    {"bad items are skipped", "bogus,mode=5,1024", {VIDEO_REQUEST_MODE, 5, 0, 0, 0}},
    {"empty items", ",,list,", {VIDEO_REQUEST_LIST, 0, 0, 0, 0}},
};

TEST(video_option, parses_the_sub_options) {
  for (const video_case& c : VIDEO_CASES) {
    SCOPED_TRACE(c.name);
    // The scan writes into shared state, so without this reset a rejected string would show the
    // previous case's request.
    efi_state.video_request = {};
    scan_video_option(c.text);
    EXPECT_EQ(efi_state.video_request.kind, c.want.kind);
    EXPECT_EQ(efi_state.video_request.mode_or_width, c.want.mode_or_width);
    EXPECT_EQ(efi_state.video_request.height, c.want.height);
    EXPECT_EQ(efi_state.video_request.pixel_format, c.want.pixel_format);
    EXPECT_EQ(efi_state.video_request.depth, c.want.depth);
  }
  efi_state.video_request = {};
}

}  // namespace
