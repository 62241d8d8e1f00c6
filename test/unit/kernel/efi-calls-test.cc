// The firmware-call layer: configuration tables by GUID in the 64-bit layout and, on 32-bit
// firmware, in the 32-bit one.

#include "kernel/efi/efi-calls.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "kernel/efi/efi-globals.h"
#include "platform/efi/dxe-services.h"
#include "test/unit/kernel/efi-boot-env.h"

namespace {

constexpr efi_guid OTHER_GUID = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
// Differs from OTHER_GUID in its last byte only.
constexpr efi_guid NEAR_GUID = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 5}};

class config_table_test : public efi_boot_test {};

TEST_F(config_table_test, finds_the_first_table_with_the_guid) {
  int a = 0;
  int b = 0;
  firmware.boot_services.InstallConfigurationTable(&OTHER_GUID, &a);
  firmware.boot_services.InstallConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, &b);
  EXPECT_EQ(firmware_config_table(EFI_DXE_SERVICES_TABLE_GUID), &b);
  EXPECT_EQ(firmware_config_table(OTHER_GUID), &a);
  EXPECT_EQ(firmware_config_table(NEAR_GUID), nullptr);
}

TEST_F(config_table_test, reads_the_32_bit_layout_on_32_bit_firmware) {
  // A 32-bit system table and its 20-byte entries, where 32-bit pointers can reach them.
  auto* low = static_cast<uint8_t*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  ASSERT_NE(low, MAP_FAILED);
  uint8_t* table = low;
  uint8_t* entries = low + 0x100;
  auto put32 = [](uint8_t* at, uint64_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    std::memcpy(at, &v, 4);
  };
  std::memcpy(entries, &OTHER_GUID, 16);
  put32(entries + 16, 0x1111);
  std::memcpy(entries + 20, &NEAR_GUID, 16);
  put32(entries + 36, 0x2222);
  put32(table + 0x40, 2);
  put32(table + 0x44, reinterpret_cast<uintptr_t>(entries));
  efi_state.system_table = reinterpret_cast<efi_system_table*>(table);
  efi_state.firmware_is_32bit = 1;
  EXPECT_EQ(firmware_config_table(NEAR_GUID), reinterpret_cast<void*>(0x2222));
  EXPECT_EQ(firmware_config_table(OTHER_GUID), reinterpret_cast<void*>(0x1111));
  EXPECT_EQ(firmware_config_table(EFI_DXE_SERVICES_TABLE_GUID), nullptr);
  efi_state.system_table = &firmware.system_table;
  munmap(low, 4096);
}

}  // namespace
