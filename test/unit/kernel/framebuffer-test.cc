/*
 * Drives configure_framebuffer against fake graphics outputs and compares the display block, the
 * mode switches, the console text and the EDID copy it produces. A test adds outputs to the
 * fixture's handle database, sets a video request from an option string, makes the call and then
 * reads what the fakes recorded. The clock, the key input and the firmware call log are shared by
 * the whole fixture, so loops over cases reset them between rounds. Most tests also check that
 * pool memory is released, and the fixture checks that events are closed.
 */
#include "kernel/efi/framebuffer.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/efi/protocol/console-out-device.h"
#include "platform/efi/protocol/edid.h"
#include "test/fake-firmware/graphics-output.h"
#include "test/fake-firmware/key-input.h"
#include "test/fake-firmware/stall.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

// Kept as plain numbers, not enum values, so that mode() can also be given a format outside the
// enumeration, such as the 7 used in the listing tests.
constexpr uint32_t RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr uint32_t BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr uint32_t MASK = PixelBitMask;
constexpr uint32_t BLT = PixelBltOnly;
constexpr efi_pixel_bitmask NO_MASKS{};
// Red takes 5 bits from bit 11, green 6 from bit 5 and blue 5 from bit 0, so the masks together
// span 16 bits.
constexpr efi_pixel_bitmask MASKS_565{0xf800, 0x07e0, 0x001f, 0};
constexpr efi_pixel_bitmask MASKS_888{0xff0000, 0x00ff00, 0x0000ff, 0};

efi_graphics_output_mode_information mode(uint32_t width, uint32_t height, uint32_t format,
                                          efi_pixel_bitmask masks = NO_MASKS, uint32_t line = 0) {
  efi_graphics_output_mode_information info{};
  info.HorizontalResolution = width;
  info.VerticalResolution = height;
  info.PixelFormat = static_cast<efi_graphics_pixel_format>(format);
  info.PixelInformation = masks;
  // A line of 0 means no padding: the scan line is as long as the visible width. A larger value
  // models hardware whose rows are wider than the picture.
  info.PixelsPerScanLine = line ? line : width;
  return info;
}

// The expected block: zero but for the bytes placed at their offsets.
std::vector<uint8_t> bytes_at(std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> fields) {
  // Offsets are not checked against the block, so an entry must end within sizeof(display_info).
  // Bytes that no entry names are expected to be zero, which makes the comparison catch stray
  // writes as well.
  std::vector<uint8_t> block(sizeof(display_info), 0);
  for (const auto& [offset, bytes] : fields)
    std::copy(bytes.begin(), bytes.end(), block.begin() + static_cast<ptrdiff_t>(offset));
  return block;
}

// Copies the object out byte by byte. Callers give info a known content first, either {} or a fill
// pattern, so fields the code leaves alone compare predictably.
std::vector<uint8_t> block_of(const display_info& info) {
  const auto* p = reinterpret_cast<const uint8_t*>(&info);
  return {p, p + sizeof info};
}

// Order of the members matters: keys is built from stall, so stall has to come first.
class framebuffer_test : public efi_test {
 protected:
  fake_stall stall;
  fake_key_input keys{firmware, stall};
  // Held by pointer because the handle database stores each output's address as its handle, and
  // add_output returns a reference. Both must survive the vector growing.
  std::vector<std::unique_ptr<fake_graphics_output>> outputs;

  framebuffer_test() { stall.install(firmware); }
  // Runs after each test body, while keys is still alive, and so catches a timer event left open
  // on any path the test took.
  ~framebuffer_test() override { EXPECT_EQ(keys.live_events(), 0u); }

  // Builds an output whose own address serves as its handle. Modes are filled in before one of
  // them is made current. Installing the console-out protocol on the same handle is what marks the
  // output as belonging to the console; tests pass false to leave that mark out.
  fake_graphics_output& add_output(std::vector<efi_graphics_output_mode_information> modes, uint32_t current = 0,
                                   bool console = true) {
    outputs.push_back(std::make_unique<fake_graphics_output>());
    fake_graphics_output& g = *outputs.back();
    g.modes = std::move(modes);
    g.install(handles);
    g.set_current(current);
    if (console)
      handles.install(&g, EFI_CONSOLE_OUT_DEVICE_GUID, &g);
    return g;
  }
  void request(std::string option) {
    // Cleared first because a case with an empty option means no request, and the previous case's
    // request must not carry over into it.
    efi_state.video_request = {};
    scan_video_option(option.c_str());
  }
};

// Compares the whole block, so field offsets, byte order and untouched bytes are all checked. The
// line length is scan line times pixel bytes and the size is that times the height: 704 * 4 =
// 0xb00 and 0xb00 * 480 = 0x14a000. With 16-bit pixels 832 * 2 = 0x680, times 600 gives 0xf3c00. A
// base of 0x120000000 is split into 0x20000000 at 0x18 and 1 at 0x3a, with a further bit set at
// 0x36.
TEST_F(framebuffer_test, describes_the_mode_byte_for_byte) {
  struct describe_case {
    const char* name;
    efi_graphics_output_mode_information info;
    uint64_t base;
    std::vector<uint8_t> want;
  };
  const describe_case cases[] = {
      {"blue-green-red", mode(1024, 768, BGR), 0x80000000,
       bytes_at({{0x0f, {0x70}},
                 {0x12, {0x00, 0x04, 0x00, 0x03, 0x20, 0x00}},
                 {0x18, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x30, 0x00}},
                 {0x24, {0x00, 0x10, 8, 16, 8, 8, 8, 0, 8, 24}},
                 {0x32, {0x01, 0x00}},
                 {0x36, {0x01, 0x00, 0x00, 0x00}}})},
      {"red-green-blue with a wider scan line", mode(640, 480, RGB, NO_MASKS, 704), 0xc0000000,
       bytes_at({{0x0f, {0x70}},
                 {0x12, {0x80, 0x02, 0xe0, 0x01, 0x20, 0x00}},
                 {0x18, {0x00, 0x00, 0x00, 0xc0, 0x00, 0xa0, 0x14, 0x00}},
                 {0x24, {0x00, 0x0b, 8, 0, 8, 8, 8, 16, 8, 24}},
                 {0x32, {0x01, 0x00}},
                 {0x36, {0x01, 0x00, 0x00, 0x00}}})},
      {"bit masks above 4 GiB", mode(800, 600, MASK, MASKS_565, 832), 0x120000000,
       bytes_at({{0x0f, {0x70}},
                 {0x12, {0x20, 0x03, 0x58, 0x02, 0x10, 0x00}},
                 {0x18, {0x00, 0x00, 0x00, 0x20, 0x00, 0x3c, 0x0f, 0x00}},
                 {0x24, {0x80, 0x06, 5, 11, 6, 5, 5, 0, 0, 0}},
                 {0x32, {0x01, 0x00}},
                 {0x36, {0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outputs.clear();
    // The entries hold pointers to the outputs just destroyed, so they have to go too before the
    // next lookup.
    handles.entries.clear();
    fake_graphics_output& g = add_output({c.info});
    g.mode.FrameBufferBase = c.base;
    display_info info{};
    EXPECT_EQ(configure_framebuffer(&info, nullptr), EFI_SUCCESS);
    EXPECT_EQ(block_of(info), c.want);
    EXPECT_EQ(live_pool(), 0u);
  }
}

// Depth comes from the fixed formats directly and from the masks otherwise. For a mask format it
// is the distance from the lowest to the highest set bit of all masks: 0xff000000 with 0x0000ff00
// runs from bit 8 to bit 31, which is 24 although only 16 bits are in use.
TEST_F(framebuffer_test, bits_per_pixel_and_mask_spans) {
  EXPECT_EQ(mode_bits_per_pixel(RGB, NO_MASKS), 32);
  EXPECT_EQ(mode_bits_per_pixel(BLT, NO_MASKS), 32);
  EXPECT_EQ(mode_bits_per_pixel(MASK, MASKS_565), 16);
  EXPECT_EQ(mode_bits_per_pixel(MASK, MASKS_888), 24);
  // The span counts the gaps between masks too.
  EXPECT_EQ(mode_bits_per_pixel(MASK, {0xff000000, 0, 0x0000ff00, 0}), 24);
  EXPECT_EQ(mode_bits_per_pixel(MASK, NO_MASKS), 0);
  // Starts at a value that none of the calls should return, so an output parameter left unwritten
  // shows up, even where the answer is 0.
  uint8_t position = 9;
  uint8_t size = 9;
  mask_position_and_size(0x0ff0, &position, &size);
  EXPECT_EQ(position, 4);
  EXPECT_EQ(size, 8);
  // The size is a span here as well: bits 0 and 31 alone give 32, not 2.
  mask_position_and_size(0x80000001, &position, &size);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(size, 32);
  mask_position_and_size(0, &position, &size);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(size, 0);
}

TEST_F(framebuffer_test, chooses_the_mode_the_request_asks_for) {
  // Modes 1 to 3 share a resolution and differ in pixel order or depth, so the suffix of a request
  // decides between them. Mode 4 has the largest area but is Blt-only. For auto it must therefore
  // be skipped, leaving 1024x768, where 32 bits beat the 24 of mode 3 and the lower number wins
  // between 1 and 2.
  const std::vector<efi_graphics_output_mode_information> usual = {
      mode(800, 600, BGR), mode(1024, 768, RGB), mode(1024, 768, BGR), mode(1024, 768, MASK, MASKS_888),
      mode(1280, 1024, BLT)};
  struct choice_case {
    const char* name;
    std::vector<efi_graphics_output_mode_information> modes;
    uint32_t current;
    const char* option;
    // The SetMode calls expected, in order. Empty means that the mode must not be set at all,
    // which also covers a request for the mode already in force.
    std::vector<uint32_t> want_set_modes;
    uint32_t want_mode;
    std::string want_log;
    // Mode numbers whose query fails. Defaulted so that only the rows that need a failure name
    // one.
    std::vector<uint32_t> failing_queries = {};
  };
  const choice_case cases[] = {
      {"no request", usual, 1, "", {}, 1, ""},
      {"a mode number", usual, 0, "mode=2", {2}, 2, ""},
      {"the current mode number", usual, 2, "mode=2", {}, 2, ""},
      {"a mode number beyond the last", usual, 0, "mode=5", {}, 0, "EFI stub: ERROR: Requested mode is invalid\r\n"},
      {"a mode that cannot be queried",
       usual,
       0,
       "mode=3",
       {},
       0,
       "EFI stub: ERROR: Couldn't get mode information\r\n",
       {3}},
      {"a Blt-only mode", usual, 0, "mode=4", {}, 0, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
      {"a resolution in blue-green-red order", usual, 0, "1024x768-bgr", {2}, 2, ""},
      {"a resolution of any order", usual, 0, "1024x768", {1}, 1, ""},
      {"a resolution by depth", usual, 0, "1024x768-24", {3}, 3, ""},
      {"a resolution the current mode has", usual, 2, "1024x768", {}, 2, ""},
      {"a resolution only a Blt-only mode has", usual, 0, "1280x1024", {}, 0, ""},
      {"a resolution whose mode cannot be queried", usual, 0, "1024x768-24", {}, 0, "", {3}},
      {"auto: the largest area, then the deepest", usual, 0, "auto", {1}, 1, ""},
      {"auto: the deeper of two equal areas",
       {mode(800, 600, BGR), mode(1024, 768, MASK, MASKS_888), mode(1024, 768, BGR)},
       0,
       "auto",
       {2},
       2,
       ""},
      {"auto: the lower of two equal modes",
       {mode(640, 480, BGR), mode(1024, 768, BGR), mode(1024, 768, BGR)},
       0,
       "auto",
       {1},
       1,
       ""},
      {"auto: no usable mode keeps the current one",
       {mode(800, 600, BGR), mode(1024, 768, BLT)},
       0,
       "auto",
       {},
       0,
       "",
       {0}},
      {"the listing keeps the current mode", usual, 1, "mode=3,list", {}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outputs.clear();
    handles.entries.clear();
    // log() is compared per case, so the text printed for earlier cases has to be dropped.
    console.outputs.clear();
    fake_graphics_output& g = add_output(c.modes, c.current);
    g.failing_queries = c.failing_queries;
    request(c.option);
    display_info info{};
    EXPECT_EQ(configure_framebuffer(&info, nullptr), EFI_SUCCESS);
    EXPECT_EQ(g.set_mode_calls, c.want_set_modes);
    EXPECT_EQ(g.mode.Mode, c.want_mode);
    // The block must describe the mode in force at the end, including the cases where the request
    // was refused and the old mode stayed.
    EXPECT_EQ(info.fb_width, c.modes[c.want_mode].HorizontalResolution);
    // A listing prints the whole mode table, whose text has a test of its own below.
    if (std::string(c.option).find("list") == std::string::npos)
      EXPECT_EQ(log(), c.want_log);
    EXPECT_EQ(live_pool(), 0u);
  }
}

// The request finds a matching mode, but SetMode fails. That costs only an error message: the call
// still succeeds and reports the 800x600 mode that is still being shown.
TEST_F(framebuffer_test, a_failed_switch_is_reported_and_the_mode_in_force_described) {
  fake_graphics_output& g = add_output({mode(800, 600, BGR), mode(1024, 768, BGR)});
  g.set_mode_status = EFI_DEVICE_ERROR;
  request("1024x768");
  display_info info{};
  EXPECT_EQ(configure_framebuffer(&info, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  EXPECT_EQ(info.fb_width, 800);
  EXPECT_EQ(info.fb_height, 600);
}

// Being the console output beats coming first, and being usable beats both: a Blt-only output has
// no frame buffer to describe, so the console mark doesn't help it.
TEST_F(framebuffer_test, picks_the_console_output_else_the_first_usable_one) {
  struct device_case {
    const char* name;
    std::vector<std::pair<uint32_t, bool>> outputs;  // width of the current mode (BLT when 0), console
    uint32_t want_width;
  };
  const device_case cases[] = {
      {"the second is the console", {{800, false}, {1024, true}}, 1024},
      {"neither is the console", {{800, false}, {1024, false}}, 800},
      {"a Blt-only output is passed over", {{0, true}, {1024, false}}, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outputs.clear();
    handles.entries.clear();
    for (const auto& [width, is_console] : c.outputs)
      add_output({width ? mode(width, 600, BGR) : mode(640, 480, BLT)}, 0, is_console);
    display_info info{};
    EXPECT_EQ(configure_framebuffer(&info, nullptr), EFI_SUCCESS);
    EXPECT_EQ(info.fb_width, c.want_width);
    EXPECT_EQ(live_pool(), 0u);
  }
}

TEST_F(framebuffer_test, without_a_usable_output_nothing_is_touched) {
  display_info info;
  // A non-zero pattern shows even a write of zeros, so the failing calls must leave both output
  // buffers completely alone.
  std::memset(&info, 0x5a, sizeof info);
  uint8_t edid[DISPLAY_EDID_SIZE];
  std::memset(edid, 0x5a, sizeof edid);
  const std::vector<uint8_t> untouched(sizeof info, 0x5a);

  EXPECT_EQ(configure_framebuffer(&info, edid), EFI_NOT_FOUND);
  add_output({mode(640, 480, BLT)});
  EXPECT_EQ(configure_framebuffer(&info, edid), EFI_NOT_FOUND);
  // A failed lookup is passed on with its own status; it is not folded into EFI_NOT_FOUND as the
  // two cases above are.
  handles.locate_handle_buffer_failure = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(configure_framebuffer(&info, edid), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(block_of(info), untouched);
  EXPECT_EQ(std::vector<uint8_t>(edid, edid + sizeof edid), std::vector<uint8_t>(sizeof edid, 0x5a));
  EXPECT_EQ(live_pool(), 0u);
}

TEST_F(framebuffer_test, copies_the_first_128_edid_bytes_of_the_active_else_the_discovered_one) {
  // Active bytes count up from 0 and discovered bytes count down from 0xff, so the result shows
  // which source was copied and from which offset. The active block is twice the size copied, to
  // show that the copy stops at 128.
  std::vector<uint8_t> active_bytes(256);
  std::vector<uint8_t> discovered_bytes(128);
  for (size_t i = 0; i < active_bytes.size(); i++)
    active_bytes[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < discovered_bytes.size(); i++)
    discovered_bytes[i] = static_cast<uint8_t>(0xff - i);
  std::vector<uint8_t> short_bytes(127, 0x11);
  efi_edid_discovered_protocol active{256, active_bytes.data()};
  efi_edid_discovered_protocol discovered{128, discovered_bytes.data()};
  // One byte short. Because an active protocol is present, the discovered one passed with it is
  // not tried instead, and the result is zeros.
  efi_edid_discovered_protocol too_short{127, short_bytes.data()};
  efi_edid_discovered_protocol no_bytes{128, nullptr};

  struct edid_case {
    const char* name;
    efi_edid_discovered_protocol* active;
    efi_edid_discovered_protocol* discovered;
    std::vector<uint8_t> want;
  };
  const edid_case cases[] = {
      {"active first, its first 128 bytes", &active, &discovered, {active_bytes.begin(), active_bytes.begin() + 128}},
      {"discovered without an active one", nullptr, &discovered, discovered_bytes},
      {"127 bytes are too few", &too_short, &discovered, std::vector<uint8_t>(128, 0)},
      {"a size without bytes", &no_bytes, nullptr, std::vector<uint8_t>(128, 0)},
      {"no EDID", nullptr, nullptr, std::vector<uint8_t>(128, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outputs.clear();
    handles.entries.clear();
    fake_graphics_output& g = add_output({mode(800, 600, BGR)});
    if (c.active)
      handles.install(&g, EFI_EDID_ACTIVE_PROTOCOL_GUID, c.active);
    if (c.discovered)
      handles.install(&g, EFI_EDID_DISCOVERED_PROTOCOL_GUID, c.discovered);
    // Pre-filled so that the zeros expected without a usable EDID must have been written by the
    // call. A null info pointer in the call asks for the EDID alone.
    std::vector<uint8_t> edid(DISPLAY_EDID_SIZE, 0x5a);
    EXPECT_EQ(configure_framebuffer(nullptr, edid.data()), EFI_SUCCESS);
    EXPECT_EQ(edid, c.want);
  }
}

TEST_F(framebuffer_test, lists_every_mode_and_waits_for_a_key) {
  add_output({mode(800, 600, BGR), mode(1024, 768, RGB), mode(640, 480, MASK, MASKS_565), mode(1280, 1024, BLT),
              mode(320, 200, 7)},
             1);
  // Mode 4 still counts in the 0-4 range, but as it can't be queried it gets no line of its own.
  outputs.back()->failing_queries = {4};
  // The key arrives three seconds into the fake clock, which counts microseconds.
  keys.keys.push_back({3'000'000, {0, u'q'}});
  request("list");
  display_info info{};
  EXPECT_EQ(configure_framebuffer(&info, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log(),
            "Available graphics modes are 0-4\r\n"
            "  * = current mode\r\n  - = unusable mode\r\n"
            "Mode   0   : Resolution 800x600-bgr\r\n"
            "Mode   1 * : Resolution 1024x768-rgb\r\n"
            "Mode   2   : Resolution 640x480-16\r\n"
            "Mode   3  -: Resolution 1280x1024-blt\r\n"
            "\r\nPress any key to continue (or wait 10 seconds)\r\n");
  // The key ended the wait when it came.
  EXPECT_EQ(stall.now_usec, 3'000'000u);
  // Timer settings are in units of 100 ns, so ten seconds are 100,000,000.
  EXPECT_EQ(keys.timer_settings, std::vector<uint64_t>{100'000'000});
  EXPECT_TRUE(keys.keys.empty());
  EXPECT_EQ(info.fb_width, 1024);
  EXPECT_EQ(live_pool(), 0u);
}

TEST_F(framebuffer_test, the_listing_names_an_unknown_format_and_no_range_without_modes) {
  fake_graphics_output& g = add_output({mode(320, 200, 7), mode(800, 600, BGR)}, 1);
  request("list");
  EXPECT_EQ(configure_framebuffer(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_NE(log().find("Mode   0  -: Resolution 320x200-xxx\r\n"), std::string::npos);

  console.outputs.clear();
  // With no modes the last number, MaxMode - 1, would wrap, so the range line is left out and the
  // rest of the listing stays.
  g.mode.MaxMode = 0;
  EXPECT_EQ(configure_framebuffer(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log(),
            "  * = current mode\r\n  - = unusable mode\r\n\r\nPress any key to continue (or wait 10 seconds)\r\n");
}

// Without a key the timer alone ends the wait, and Stall is not called. If keys can't be read, one
// stall of ten seconds takes its place and an error is printed. That stall is a full one even
// after a wait has begun: a read failing at 2 s ends at 12 s.
TEST_F(framebuffer_test, the_listing_wait_ends_after_ten_seconds_or_stalls_when_keys_fail) {
  struct wait_case {
    const char* name;
    bool console_input;
    efi_status read_status;
    bool key;
    uint64_t want_now;
    std::vector<uint64_t> want_stalls;
    bool want_error;
  };
  const wait_case cases[] = {
      {"no key comes", true, EFI_SUCCESS, false, 10'000'000, {}, false},
      {"no console input", false, EFI_SUCCESS, false, 10'000'000, {10'000'000}, true},
      {"the key read fails", true, EFI_DEVICE_ERROR, true, 2'000'000 + 10'000'000, {10'000'000}, true},
  };
  add_output({mode(800, 600, BGR)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.outputs.clear();
    // Key times are points on this clock, so it has to start from 0 again for a key at 2,000,000
    // to mean two seconds into the wait.
    stall.now_usec = 0;
    stall.stalls.clear();
    keys.keys.clear();
    keys.read_status = c.read_status;
    if (c.key)
      keys.keys.push_back({2'000'000, {0, u' '}});
    firmware.system_table.ConIn = c.console_input ? &keys.proto : nullptr;
    request("list");
    EXPECT_EQ(configure_framebuffer(nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(stall.now_usec, c.want_now);
    EXPECT_EQ(stall.stalls, c.want_stalls);
    EXPECT_EQ(log().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n") != std::string::npos,
              c.want_error);
  }
  firmware.system_table.ConIn = &keys.proto;
}

TEST_F(framebuffer_test, the_key_wait_returns_failed_event_calls_and_closes_its_timer) {
  // CreateEvent, SetTimer, WaitForEvent, ReadKeyStroke, CloseEvent: each one failing in turn.
  keys.keys.push_back({0, {0, u'k'}});
  efi_input_key key{};
  ASSERT_EQ(wait_for_key_with_timeout(1000, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'k');
  for (size_t k = 1; k <= 4; k++) {
    SCOPED_TRACE(k);
    // Due immediately, so the wait gets as far as ReadKeyStroke when an earlier call isn't the one
    // made to fail. assign also drops a key left unread by the round before.
    keys.keys.assign({{stall.now_usec, {0, u'k'}}});
    firmware.reset_calls();
    firmware.fail_call(k, EFI_DEVICE_ERROR);
    EXPECT_EQ(wait_for_key_with_timeout(1000, &key), EFI_DEVICE_ERROR);
    // From the second round on the event exists when the failure comes, so the error path must
    // close it.
    EXPECT_EQ(keys.live_events(), 0u);
  }
  firmware.reset_calls();
}

TEST_F(framebuffer_test, every_failing_call_leaves_nothing_allocated) {
  for (const char* option : {"auto", "list", "1024x768-24", "mode=2"}) {
    SCOPED_TRACE(option);
    outputs.clear();
    handles.entries.clear();
    add_output({mode(800, 600, BGR), mode(1024, 768, MASK, MASKS_888), mode(1024, 768, BGR)});
    request(option);
    firmware.reset_calls();
    display_info info{};
    // A run without failures records the sequence of firmware calls. The loop then repeats it once
    // per recorded call with that call failing; numbering starts at 1, hence names[k - 1].
    configure_framebuffer(&info, nullptr);
    const std::vector<const char*> names = firmware.calls();
    for (size_t k = 1; k <= names.size(); k++) {
      // A release that fails cannot be helped by its caller.
      std::string name = names[k - 1];
      if (name == "FreePool" || name == "CloseEvent")
        continue;
      SCOPED_TRACE(name);
      // The previous run may have switched modes. Starting from the same mode keeps the call
      // sequence the same, so that call k is still the one named in the trace.
      outputs.back()->set_current(0);
      stall.now_usec = 0;
      firmware.reset_calls();
      firmware.fail_call(k, EFI_OUT_OF_RESOURCES);
      // The status is ignored on purpose: some failures are fatal and others only change the mode
      // chosen. What counts is that nothing stays allocated or open.
      configure_framebuffer(&info, nullptr);
      EXPECT_EQ(live_pool(), 0u);
      EXPECT_EQ(keys.live_events(), 0u);
    }
    firmware.reset_calls();
  }
}

}  // namespace
