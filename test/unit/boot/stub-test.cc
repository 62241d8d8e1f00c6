#include "src/boot/stub.h"

#include <unistd.h>

#include <vector>

#include "platform/efi/protocol/loaded-image.h"
#include "src/boot/util.h"
#include "test/fake-firmware/rng.h"
#include "test/unit/boot/test-env.h"

extern "C" const uint8_t __executable_start[];

namespace {

class stub : public stub_test {};

constexpr uint64_t BUILD_CANARY = 0x7c3f19a5e2d04b68;

TEST_F(stub, canary_comes_from_the_rng) {
  fake_rng rng;
  rng.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  rng.install(handles);
  stack_canary = BUILD_CANARY;
  stack_canary_init();
  EXPECT_EQ(stack_canary, 0x0807060504030201u);
  EXPECT_EQ(rng.calls, 1u);
}

TEST_F(stub, failing_rng_leaves_the_build_time_canary) {
  fake_rng rng;
  rng.status = EFI_DEVICE_ERROR;
  rng.install(handles);
  stack_canary = BUILD_CANARY;
  stack_canary_init();
  EXPECT_EQ(stack_canary, BUILD_CANARY);
}

TEST_F(stub, without_rng_the_canary_mixes_in_the_code_address) {
  stack_canary = BUILD_CANARY;
  stack_canary_init();
  EXPECT_EQ(stack_canary, BUILD_CANARY ^ reinterpret_cast<uintptr_t>(__executable_start));
  EXPECT_NE(stack_canary, BUILD_CANARY);
}

TEST_F(stub, message_pause_is_capped_at_four_messages) {
  struct pause_case {
    uint32_t messages;
    std::vector<uint64_t> stalls;
  };
  const pause_case cases[] = {{0, {}}, {1, {2'500'000}}, {3, {7'500'000}}, {10, {10'000'000}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    stall.stalls.clear();
    log_count = c.messages;
    message_pause();
    EXPECT_EQ(stall.stalls, c.stalls);
    EXPECT_EQ(log_count, 0u);
  }
}

fake_console* checked_console = nullptr;

// Stands in for the halt's stall: exits 0 only if the console saw exactly the halt output.
efi_status EFIAPI check_halt_output(size_t usec) {
  std::vector<console_call> want = {output_call(u"\r\n"), attribute_call(12),
                                    output_call(u"corvane-boot: Stack check failed, halting.")};
  _exit(usec == FAKE_HALT_STALL_USEC && checked_console->calls == want ? 0 : 1);
}

TEST_F(stub, stack_check_failure_starts_a_line_and_halts_in_light_red) {
  EXPECT_EXIT(
      {
        console_printf("x");
        console.calls.clear();
        checked_console = &console;
        fw.boot_services.Stall = check_halt_output;
        stack_check_failed();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(stack_check_failed(), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "^corvane-boot: Stack check failed, halting.$");
}

TEST_F(stub, run_without_loaded_image_logs_and_returns_the_firmware_status) {
  efi_status s = run(reinterpret_cast<efi_handle>(0x1000));
  EXPECT_EQ(s, EFI_UNSUPPORTED);
  EXPECT_NE(console.text().find("@run: Error getting a LoadedImageProtocol handle: Unsupported"), std::string::npos);
  EXPECT_EQ(log_count, 1u);
}

TEST_F(stub, entry_sets_globals_pauses_and_returns_the_status_of_run) {
  efi_loaded_image_protocol loaded_image{};
  efi_handle image = &loaded_image;
  handles.add(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);

  fake_firmware other;
  fake_console other_console;
  other_console.install(other);
  memory.install(other);
  stall.install(other);
  handles.install(other);
  {
    fake_firmware_scope reset{fw};
    ST = nullptr;
    BS = nullptr;
    RT = nullptr;
    efi_status s = stub_pe_entry(image, &other.system_table);
    EXPECT_EQ(s, EFI_UNSUPPORTED);
    EXPECT_EQ(ST, &other.system_table);
    EXPECT_EQ(BS, &other.boot_services);
    EXPECT_EQ(RT, &other.runtime_services);
  }
  EXPECT_NE(other_console.text().find("src/boot/stub.cc:"), std::string::npos);
  EXPECT_NE(other_console.text().find("@run: Section discovery is not built yet: Unsupported"), std::string::npos);
  EXPECT_EQ(stall.stalls, (std::vector<uint64_t>{2'500'000}));
  EXPECT_EQ(log_count, 0u);
}

}  // namespace
