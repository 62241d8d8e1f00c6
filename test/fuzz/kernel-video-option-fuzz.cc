// The "video=efifb:" sub-option parser on arbitrary text, in an allocation of exactly its size
// with its NUL, so any read past the end is caught. The request it leaves is always one the
// framebuffer set-up knows, and an "auto" item after the text always wins.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/efi/efi-globals.h"
#include "kernel/efi/video-option.h"

namespace {

void scan_exactly(const char* text, size_t length) {
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  std::memcpy(copy, text, length);
  copy[length] = 0;
  scan_video_option(copy);
  std::free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t length = strnlen(text, size);

  efi_state.video_request = {};
  scan_exactly(text, length);
  const video_request_record& r = efi_state.video_request;
  if (r.kind > VIDEO_REQUEST_LIST || r.pixel_format < -1 || r.pixel_format > 1)
    __builtin_trap();

  char* with_auto = static_cast<char*>(std::malloc(length + 5));
  std::memcpy(with_auto, text, length);
  std::memcpy(with_auto + length, ",auto", 5);
  efi_state.video_request = {};
  scan_exactly(with_auto, length + 5);
  if (efi_state.video_request.kind != VIDEO_REQUEST_AUTO)
    __builtin_trap();
  std::free(with_auto);
  efi_state.video_request = {};
  return 0;
}
