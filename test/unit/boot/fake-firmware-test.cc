// The fake firmware's own promises, which later sweeps and every fixture rely on: each firmware
// call counts and any one of them can be made to fail, boot services trap once ExitBootServices
// was called, and memory left behind fails the test.

#include <gtest/gtest-spi.h>

#include <string>
#include <vector>

#include "platform/efi/protocol/rng.h"
#include "src/boot/util.h"
#include "test/fake-firmware/rng.h"
#include "test/unit/boot/test-env.h"

namespace {

constexpr efi_guid VENDOR = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

class fake_firmware_test : public stub_test {
 protected:
  fake_rng rng;

  fake_firmware_test() { rng.install(fw); }

  // A small flow over boot services and a protocol; the status of each of its calls.
  std::vector<efi_status> flow() {
    std::vector<efi_status> statuses;
    void* block = nullptr;
    statuses.push_back(BS->AllocatePool(EfiLoaderData, 16, &block));
    void* found = nullptr;
    statuses.push_back(BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &found));
    uint8_t byte = 0;
    if (found)
      statuses.push_back(
          static_cast<efi_rng_protocol*>(found)->GetRNG(static_cast<efi_rng_protocol*>(found), nullptr, 1, &byte));
    if (statuses[0] == EFI_SUCCESS)
      statuses.push_back(BS->FreePool(block));
    return statuses;
  }
};

TEST_F(fake_firmware_test, counts_every_call_and_fails_exactly_the_chosen_one) {
  ASSERT_EQ(flow(), std::vector<efi_status>(4, EFI_SUCCESS));
  ASSERT_EQ(fw.call_count(), 4u);
  EXPECT_EQ(std::string(fw.calls()[0]), "AllocatePool");
  EXPECT_EQ(std::string(fw.calls()[1]), "LocateProtocol");
  EXPECT_EQ(std::string(fw.calls()[3]), "FreePool");

  // The sweep: one run per call, in which exactly that call fails.
  for (size_t k = 1; k <= 4; k++) {
    SCOPED_TRACE(k);
    fw.reset_calls();
    fw.fail_call(k, EFI_DEVICE_ERROR);
    std::vector<efi_status> statuses = flow();
    for (size_t i = 0; i < statuses.size(); i++)
      EXPECT_EQ(statuses[i], i + 1 == k ? EFI_DEVICE_ERROR : EFI_SUCCESS) << "call " << i + 1;
  }
  // A failed AllocatePool left nothing to free; a failed FreePool left its block.
  fw.reset_calls();
  memory.keep_live("the block whose FreePool was made to fail");
}

TEST_F(fake_firmware_test, boot_services_trap_after_exit_boot_services_runtime_services_do_not) {
  EXPECT_EXIT(
      {
        BS->ExitBootServices(nullptr, 0);
        uint32_t attributes = 0;
        size_t size = 0;
        // Still answers: runtime services outlive boot services.
        RT->GetVariable(u"X", &VENDOR, &attributes, &size, nullptr);
        BS->Stall(1);
      },
      ::testing::ExitedWithCode(FAKE_FIRMWARE_AFTER_EXIT), "firmware called after ExitBootServices: Stall\n");
}

TEST(fake_memory_test, memory_left_behind_fails_the_test_unless_declared) {
  EXPECT_NONFATAL_FAILURE(
      {
        fake_firmware fw;
        fake_memory memory;
        memory.install(fw);
        void* block = nullptr;
        fw.system_table.BootServices->AllocatePool(EfiLoaderData, 8, &block);
        efi_physical_address pages = 0;
        fw.system_table.BootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &pages);
      },
      "1 pool block(s) of 8 byte(s) and 2 page(s) nobody freed");

  fake_firmware fw;
  fake_memory memory;
  memory.install(fw);
  void* block = nullptr;
  ASSERT_EQ(fw.system_table.BootServices->AllocatePool(EfiLoaderData, 8, &block), EFI_SUCCESS);
  fw.keep_live("handed on");
  EXPECT_EQ(memory.leaks(), "");
  ASSERT_EQ(fw.system_table.BootServices->AllocatePool(EfiLoaderData, 3, &block), EFI_SUCCESS);
  EXPECT_EQ(memory.leaks(), "the fake firmware still holds 1 pool block(s) of 3 byte(s) and 0 page(s) nobody freed");
  fw.system_table.BootServices->FreePool(block);
}

}  // namespace
