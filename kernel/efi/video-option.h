#pragma once
// The graphics request of the "video=efifb:" option, recorded for the framebuffer set-up.

#include <cstdint>

enum video_request_kind : uint32_t {
  VIDEO_REQUEST_NONE = 0,
  VIDEO_REQUEST_MODE = 1,
  VIDEO_REQUEST_RESOLUTION = 2,
  VIDEO_REQUEST_AUTO = 3,
  VIDEO_REQUEST_LIST = 4,
};

// Reads the comma list after "efifb:" ("mode=N", "WxH[-rgb|-bgr|-depth]", "auto", "list");
// the last item accepted wins, items that fit no form are skipped. Never fails.
void scan_video_option(const char* text);
