// Load options to command line. Every read of the options is bounded by their size in units,
// floor(bytes / 2): the firmware promises neither a terminator nor an even size.

#include "kernel/efi/load-options.h"

#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/efi-owner.h"
#include "kernel/efi/measure.h"
#include "kernel/efi/stub-log.h"
#include "kernel/efi/stub-options.h"
#include "platform/efi/device-path.h"
#include "platform/efi/status.h"

namespace {

// Attribute bits a boot-option record may have: active, force-reconnect and the category.
constexpr uint32_t LOAD_OPTION_ATTRIBUTES_FORBIDDEN = 0xffffe0f6;
constexpr uint32_t LOAD_OPTION_DESCRIPTION_OFFSET = 6;

uint16_t unit_at(const uint8_t* p, size_t index) {
  return static_cast<uint16_t>(p[2 * index] | p[2 * index + 1] << 8);
}

uint32_t read_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool is_high_surrogate(uint16_t u) {
  return u >= 0xd800 && u <= 0xdbff;
}
bool is_low_surrogate(uint16_t u) {
  return u >= 0xdc00 && u <= 0xdfff;
}

bool is_cut_blank(uint16_t u) {
  return u == '\t' || u == '\v' || u == '\f' || u == '\r' || u == ' ';
}

bool ends_line(uint16_t u) {
  return u == 0 || u == '\n';
}

void put_utf8(char* out, uint32_t* position, uint32_t code_point, uint32_t bytes) {
  char* o = out + *position;
  switch (bytes) {
  case 1:
    o[0] = static_cast<char>(code_point);
    break;
  case 2:
    o[0] = static_cast<char>(0xc0 | code_point >> 6);
    o[1] = static_cast<char>(0x80 | (code_point & 0x3f));
    break;
  case 3:
    o[0] = static_cast<char>(0xe0 | code_point >> 12);
    o[1] = static_cast<char>(0x80 | (code_point >> 6 & 0x3f));
    o[2] = static_cast<char>(0x80 | (code_point & 0x3f));
    break;
  default:
    o[0] = static_cast<char>(0xf0 | code_point >> 18);
    o[1] = static_cast<char>(0x80 | (code_point >> 12 & 0x3f));
    o[2] = static_cast<char>(0x80 | (code_point >> 6 & 0x3f));
    o[3] = static_cast<char>(0x80 | (code_point & 0x3f));
    break;
  }
  *position += bytes;
}

}  // namespace

void unwrap_load_option(const void** inout_options, uint32_t* inout_size) {
  const auto* p = static_cast<const uint8_t*>(*inout_options);
  uint32_t size = *inout_size;
  if (!p || size < LOAD_OPTION_DESCRIPTION_OFFSET)
    return;
  if (read_u32(p) & LOAD_OPTION_ATTRIBUTES_FORBIDDEN)
    return;
  uint32_t file_path_list_length = static_cast<uint32_t>(p[4] | p[5] << 8);

  // Every test below compares what remains, size - position, which cannot wrap.
  uint32_t position = LOAD_OPTION_DESCRIPTION_OFFSET;
  for (;;) {
    if (size - position < 2)
      return;
    uint16_t unit = static_cast<uint16_t>(p[position] | p[position + 1] << 8);
    position += 2;
    if (unit == 0)
      break;
  }
  uint32_t paths = position;
  for (;;) {
    if (size - position < sizeof(efi_device_path_protocol))
      return;
    uint8_t type = p[position];
    uint8_t subtype = p[position + 1];
    uint32_t length = static_cast<uint32_t>(p[position + 2] | p[position + 3] << 8);
    if (length < sizeof(efi_device_path_protocol) || length > size - position)
      return;
    position += length;
    if ((type & 0x7f) == END_DEVICE_PATH_TYPE && subtype == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      break;
  }
  if (position - paths != file_path_list_length)
    return;

  if (!efi_state.load_option_record_reported) {
    efi_state.load_option_record_reported = true;
    stub_log("\0014WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    stub_log("\0014WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
  *inout_size = size - position;
  *inout_options = size == position ? nullptr : p + position;
}

uint32_t load_options_utf8_length(const uint8_t* options, size_t unit_count) {
  if (!options)
    return 0;
  uint32_t count = 0;
  uint32_t cut = 0;
  bool in_quotes = false;
  for (size_t i = 0; i < unit_count; i++) {
    uint16_t unit = unit_at(options, i);
    if (ends_line(unit))
      return count;
    if (unit == '"') {
      in_quotes = !in_quotes;
      count += 1;
    } else if (unit <= 0x7f) {
      if (is_cut_blank(unit) && !in_quotes)
        cut = count;
      count += 1;
    } else if (unit <= 0x7ff) {
      count += 2;
    } else if (is_high_surrogate(unit)) {
      if (i + 1 == unit_count)
        return count;  // the pair's second half is missing: the unit is dropped
      if (is_low_surrogate(unit_at(options, i + 1))) {
        count += 4;
        i++;
      } else {
        count += 3;
      }
    } else {
      count += 3;
    }
    if (count > STUB_CMDLINE_MAX) {
      stub_log("\0013ERROR: Command line is too long: truncated to %d bytes\n", static_cast<int>(cut));
      return cut;
    }
  }
  return count;
}

void load_options_to_utf8(const uint8_t* options, size_t unit_count, char* out, uint32_t length) {
  uint32_t position = 0;
  for (size_t i = 0; i < unit_count && position < length;) {
    uint16_t unit = unit_at(options, i);
    uint32_t code_point = unit;
    size_t units = 1;
    if (is_high_surrogate(unit) && i + 1 < unit_count && is_low_surrogate(unit_at(options, i + 1))) {
      code_point = 0x10000 + ((uint32_t{unit} - 0xd800) << 10) + (uint32_t{unit_at(options, i + 1)} - 0xdc00);
      units = 2;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      code_point = 0xfffd;
    }
    uint32_t bytes = code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
    // The length always ends between two characters; the test only guards a mismatched call.
    if (bytes > length - position)
      break;
    put_utf8(out, &position, code_point, bytes);
    i += units;
  }
  out[position] = 0;
}

char* cmdline_from_load_options(const efi_loaded_image_protocol* image) {
  const void* options = image->LoadOptions;
  // A size without options names no bytes.
  uint32_t size = options ? image->LoadOptionsSize : 0;
  if (size != 0)
    log_tagged_measurement(reinterpret_cast<uintptr_t>(options), size, TAGGED_EVENT_LOAD_OPTIONS);
  unwrap_load_option(&options, &size);

  const auto* units = static_cast<const uint8_t*>(options);
  size_t unit_count = units ? size / 2 : 0;
  uint32_t length = load_options_utf8_length(units, unit_count);
  pool_ptr<char> line;
  if (pool_allocate(EfiLoaderData, length + 1, &line) != EFI_SUCCESS)
    return nullptr;
  load_options_to_utf8(units, unit_count, line.get(), length);
  // Deliberately never freed: the boot parameter page names it for the kernel proper.
  return line.release();
}
