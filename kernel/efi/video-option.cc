// The "video=efifb:" sub-option parser: one comma-separated item at a time, each form tried in
// order and accepted only when it ends at a comma or the end of the text.

#include "kernel/efi/video-option.h"

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-globals.h"

namespace {

// Walks the text item by item and records accepted requests in efi_state.video_request. The
// scanner offers each item to the parsers in turn: one that accepts reports where the item ended,
// while one that refuses leaves both the request and the position alone, so the next can try from
// the same place.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool item_ends(const char* p) {
  return *p == 0 || *p == ',';
}

bool starts_with(const char* text, const char* prefix) {
  return boot_strncmp(text, prefix, boot_strlen(prefix)) == 0;
}

// Each parser leaves *out_end at the item's end and changes the request only when it accepts.
bool parse_mode(const char* p, const char** out_end) {
  if (!starts_with(p, "mode="))
    return false;
  const char* digits = p + 5;
  const char* end = nullptr;
  uint64_t mode = parse_unsigned(digits, &end, 0);
  if (end == digits || !item_ends(end))
    return false;
  // Height, pixel format and depth from an earlier resolution item stay as they were; kind tells
  // how to read mode_or_width.
  efi_state.video_request.kind = VIDEO_REQUEST_MODE;
  efi_state.video_request.mode_or_width = static_cast<uint32_t>(mode);
  *out_end = end;
  return true;
}

bool parse_resolution(const char* p, const char** out_end) {
  if (!is_digit(*p))
    return false;
  const char* end = nullptr;
  uint64_t width = parse_unsigned(p, &end, 10);
  if (*end != 'x' || !is_digit(end[1]))
    return false;
  // For "1024x768-32" this yields 768 and stops at the dash; depth becomes 32 and pixel_format
  // stays -1. With "-bgr" the format is 1 and depth stays 0.
  uint64_t height = parse_unsigned(end + 1, &end, 10);
  int32_t pixel_format = -1;
  uint64_t depth = 0;
  if (*end == '-') {
    end++;
    if (starts_with(end, "rgb")) {
      pixel_format = 0;
      end += 3;
    } else if (starts_with(end, "bgr")) {
      pixel_format = 1;
      end += 3;
    } else if (is_digit(*end)) {
      depth = parse_unsigned(end, &end, 10);
    } else {
      return false;
    }
  }
  if (!item_ends(end))
    return false;
  efi_state.video_request.kind = VIDEO_REQUEST_RESOLUTION;
  efi_state.video_request.mode_or_width = static_cast<uint32_t>(width);
  efi_state.video_request.height = static_cast<uint32_t>(height);
  efi_state.video_request.pixel_format = pixel_format;
  efi_state.video_request.depth = static_cast<uint8_t>(depth);
  *out_end = end;
  return true;
}

bool parse_word(const char* p, const char* word, video_request_kind kind, const char** out_end) {
  size_t length = boot_strlen(word);
  // The prefix test runs first, so p + length lies within the text; the end test then refuses
  // longer words such as "automatic".
  if (!starts_with(p, word) || !item_ends(p + length))
    return false;
  efi_state.video_request.kind = kind;
  *out_end = p + length;
  return true;
}

}  // namespace

void scan_video_option(const char* text) {
  const char* p = text;
  while (*p) {
    const char* end = nullptr;
    if (parse_mode(p, &end) || parse_resolution(p, &end) || parse_word(p, "auto", VIDEO_REQUEST_AUTO, &end) ||
        parse_word(p, "list", VIDEO_REQUEST_LIST, &end)) {
      p = end;
    } else {
      // Skipping to the next comma drops just the unknown item. An empty item finds its own comma
      // here, and the step over it below keeps the loop moving.
      const char* comma = boot_strchr(p, ',');
      p = comma ? comma : p + boot_strlen(p);
    }
    if (*p == ',')
      p++;
  }
}
