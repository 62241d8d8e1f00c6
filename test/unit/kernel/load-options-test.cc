#include "kernel/efi/load-options.h"

#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/efi/measure.h"
#include "test/fake-firmware/tcg2.h"
#include "test/unit/builders/kernel-load-option-builder.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class load_options_test : public efi_test {
 protected:
  efi_loaded_image_protocol image{};
  // The options sit one byte into their buffer, which ends exactly where they do: a read past
  // LoadOptionsSize is a sanitizer error, and nothing may assume 2-byte alignment.
  std::vector<uint8_t> storage;

  void set_options(const std::vector<uint8_t>& bytes) {
    storage.assign(bytes.size() + 1, 0);
    if (!bytes.empty())
      std::memcpy(storage.data() + 1, bytes.data(), bytes.size());
    image.LoadOptions = bytes.empty() ? nullptr : storage.data() + 1;
    image.LoadOptionsSize = static_cast<uint32_t>(bytes.size());
  }
  // The line, released afterwards (the image never frees it: the kernel proper reads it).
  std::string cmdline() {
    char* line = cmdline_from_load_options(&image);
    if (!line)
      return "(null)";
    std::string text(line);
    firmware.boot_services.FreePool(line);
    return text;
  }
};

struct conversion_case {
  const char* name;
  std::vector<uint8_t> options;
  std::string want;
  const char* message;  // a text the log must show, or null for an empty log
};

std::vector<uint8_t> ascii_units(const std::string& text, bool terminated = true) {
  return utf16_bytes(std::u16string(text.begin(), text.end()), terminated);
}

std::vector<uint8_t> odd_size(std::vector<uint8_t> bytes) {
  bytes.pop_back();
  return bytes;
}

std::vector<conversion_case> conversion_cases() {
  std::string long_with_space = std::string(2000, 'a') + " " + std::string(999, 'b');
  std::string quoted = std::string(2000, 'a') + " \"" + std::string(20, 'q') + " " + std::string(100, 'q') + "\"";
  return {
      {"no options", {}, "", nullptr},
      {"terminated ASCII", ascii_units("quiet splash"), "quiet splash", nullptr},
      {"no terminator, exact size", ascii_units("nokaslr", false), "nokaslr", nullptr},
      {"NUL in the middle", utf16_bytes(std::u16string(u"ab\0cd", 5)), "ab", nullptr},
      {"line feed in the middle", ascii_units("ab\ncd"), "ab", nullptr},
      // 7 bytes: 3 whole units, the half unit of 'd' is never read.
      {"odd byte count", odd_size(ascii_units("abcd", false)), "abc", nullptr},
      {"one byte", {'a'}, "", nullptr},
      {"two and three byte characters", utf16_bytes(u"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac", nullptr},
      {"surrogate pair", utf16_bytes(u"x\U0001F427"), "x\xf0\x9f\x90\xa7", nullptr},
      {"trailing lone high surrogate", utf16_bytes(std::u16string{u'a', char16_t{0xd83d}}, false), "a", nullptr},
      {"high surrogate before a plain unit", utf16_bytes(std::u16string{char16_t{0xd83d}, u'x'}), "\xef\xbf\xbdx",
       nullptr},
      {"lone low surrogate", utf16_bytes(std::u16string{char16_t{0xdc00}}), "\xef\xbf\xbd", nullptr},
      {"2047 bytes fit", ascii_units(std::string(2047, 'z')), std::string(2047, 'z'), nullptr},
      {"cut at the last blank", ascii_units(long_with_space), std::string(2000, 'a'),
       "Command line is too long: truncated to 2000 bytes"},
      {"no blank: empty", ascii_units(std::string(3000, 'a')), "", "Command line is too long: truncated to 0 bytes"},
      {"no cut inside quotes", ascii_units(quoted), std::string(2000, 'a'),
       "Command line is too long: truncated to 2000 bytes"},
  };
}

TEST_F(load_options_test, converts_to_utf8_within_the_options) {
  for (const conversion_case& c : conversion_cases()) {
    SCOPED_TRACE(c.name);
    console.outputs.clear();
    set_options(c.options);
    EXPECT_EQ(cmdline(), c.want);
    if (c.message)
      EXPECT_THAT(log(), HasSubstr(std::string("EFI stub: ERROR: ") + c.message + "\r\n"));
    else
      EXPECT_EQ(log(), "");
    EXPECT_EQ(live_pool(), 0u);
  }
}

TEST_F(load_options_test, a_size_without_options_is_no_options) {
  image.LoadOptions = nullptr;
  image.LoadOptionsSize = 8;
  fake_tcg2 tcg2;
  tcg2.install(handles);
  EXPECT_EQ(cmdline(), "");
  EXPECT_TRUE(tcg2.log.events.empty());
}

TEST_F(load_options_test, measures_the_raw_options_before_unwrapping) {
  fake_tcg2 tcg2;
  tcg2.install(handles);
  kernel_load_option_fixture record = kernel_load_option_fixture::standard();
  record.optional_data = utf16_bytes(u"quiet");
  std::vector<uint8_t> raw = record.bytes();
  set_options(raw);

  EXPECT_EQ(cmdline(), "quiet");
  ASSERT_EQ(tcg2.log.events.size(), 1u);
  EXPECT_EQ(tcg2.log.events[0].flags, 0u);
  EXPECT_EQ(tcg2.log.events[0].data, raw);
  std::vector<uint8_t> event;
  put_u32(&event, 52);  // 26 + the description's 26 bytes
  put_u32(&event, 14);
  put_u16(&event, 1);
  put_u32(&event, 9);
  put_u32(&event, 6);
  put_u32(&event, 0x8f3b22ed);
  put_u32(&event, 26);
  const char description[] = "LOADED_IMAGE::LoadOptions";
  event.insert(event.end(), description, description + sizeof(description));
  EXPECT_EQ(tcg2.log.events[0].record, event);
  EXPECT_EQ(live_pool(), 0u);
}

TEST_F(load_options_test, empty_options_are_not_measured) {
  fake_tcg2 tcg2;
  tcg2.install(handles);
  set_options({});
  EXPECT_EQ(cmdline(), "");
  EXPECT_TRUE(tcg2.log.events.empty());
}

TEST_F(load_options_test, allocation_failure_gives_null) {
  set_options(ascii_units("quiet"));
  firmware.fail_pool_after = 0;
  EXPECT_EQ(cmdline_from_load_options(&image), nullptr);
}

struct unwrap_case {
  const char* name;
  void (*change)(kernel_load_option_fixture* f);
  bool unwrapped;
};

const unwrap_case UNWRAP_CASES[] = {
    {"well formed", [](kernel_load_option_fixture*) {}, true},
    {"active, hidden and a category", [](kernel_load_option_fixture* f) { f->attributes = 0x1f09; }, true},
    {"end node with the type's top bit", [](kernel_load_option_fixture* f) { f->device_path.end()[-4] = 0xff; }, true},
    {"force-reconnect attribute", [](kernel_load_option_fixture* f) { f->attributes = 0x3; }, false},
    {"high attribute bit", [](kernel_load_option_fixture* f) { f->attributes = 0x80000001; }, false},
    {"description without its NUL",
     [](kernel_load_option_fixture* f) {
       f->description_terminated = false;
       f->device_path.clear();
       f->optional_data.clear();
     },
     false},
    {"node shorter than its header", [](kernel_load_option_fixture* f) { f->device_path[2] = 3; }, false},
    {"node longer than the options", [](kernel_load_option_fixture* f) { f->device_path[3] = 0x10; }, false},
    {"no end node",
     [](kernel_load_option_fixture* f) {
       f->device_path.resize(f->device_path.size() - 4);
       f->optional_data.clear();
     },
     false},
    {"list length differs", [](kernel_load_option_fixture* f) { f->file_path_list_length = 4; }, false},
};

TEST_F(load_options_test, unwraps_only_well_formed_boot_option_records) {
  for (const unwrap_case& c : UNWRAP_CASES) {
    SCOPED_TRACE(c.name);
    kernel_load_option_fixture f = kernel_load_option_fixture::standard();
    f.optional_data = utf16_bytes(u"quiet");
    c.change(&f);
    std::vector<uint8_t> bytes = f.bytes();
    std::vector<uint8_t> exact(bytes);
    const void* options = exact.data();
    uint32_t size = static_cast<uint32_t>(exact.size());
    unwrap_load_option(&options, &size);
    if (c.unwrapped) {
      EXPECT_EQ(size, f.optional_data.size());
      EXPECT_EQ(options, exact.data() + exact.size() - f.optional_data.size());
    } else {
      EXPECT_EQ(options, exact.data());
      EXPECT_EQ(size, exact.size());
    }
  }
}

TEST_F(load_options_test, short_options_stay) {
  std::vector<uint8_t> five{1, 0, 0, 0, 0};
  const void* options = five.data();
  uint32_t size = 5;
  unwrap_load_option(&options, &size);
  EXPECT_EQ(options, five.data());
  EXPECT_EQ(size, 5u);
}

TEST_F(load_options_test, empty_optional_data_gives_null_and_warns_once) {
  kernel_load_option_fixture f = kernel_load_option_fixture::standard();
  std::vector<uint8_t> bytes = f.bytes();
  for (int i = 0; i < 2; i++) {
    const void* options = bytes.data();
    uint32_t size = static_cast<uint32_t>(bytes.size());
    unwrap_load_option(&options, &size);
    EXPECT_EQ(options, nullptr);
    EXPECT_EQ(size, 0u);
  }
  EXPECT_EQ(log(),
            "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
            "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");
}

TEST_F(load_options_test, a_malformed_record_is_plain_text_silently) {
  kernel_load_option_fixture f = kernel_load_option_fixture::standard();
  f.file_path_list_length = 2;
  set_options(f.bytes());
  cmdline();
  EXPECT_THAT(log(), Not(HasSubstr("Firmware Bug")));
}

}  // namespace
