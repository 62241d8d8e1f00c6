#include <gtest/gtest.h>
#include <sys/wait.h>

#include "src/boot/util.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/firmware.h"

namespace {

constexpr efi_guid GUID_A = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr efi_guid GUID_B = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

TEST(fake_config_tables, install_configuration_table_adds_replaces_and_removes) {
  fake_firmware fw;
  fake_config_tables tables;
  tables.install(fw);
  stub_binding scope{fw};
  int a = 0, b = 0, c = 0;

  EXPECT_EQ(BS->InstallConfigurationTable(&GUID_A, &a), EFI_SUCCESS);
  EXPECT_EQ(BS->InstallConfigurationTable(&GUID_B, &b), EFI_SUCCESS);
  EXPECT_EQ(BS->InstallConfigurationTable(&GUID_A, &c), EFI_SUCCESS);
  ASSERT_EQ(ST->NumberOfTableEntries, 2u);
  EXPECT_EQ(ST->ConfigurationTable[0].VendorTable, &c);
  EXPECT_EQ(ST->ConfigurationTable[1].VendorTable, &b);

  EXPECT_EQ(BS->InstallConfigurationTable(&GUID_A, nullptr), EFI_SUCCESS);
  EXPECT_EQ(BS->InstallConfigurationTable(&GUID_A, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(BS->InstallConfigurationTable(nullptr, &a), EFI_INVALID_PARAMETER);
  ASSERT_EQ(ST->NumberOfTableEntries, 1u);
  EXPECT_EQ(tables.find(GUID_B), &b);
  EXPECT_EQ(tables.find(GUID_A), nullptr);
}

TEST(fake_config_tables, placed_bytes_end_at_an_unmapped_page) {
  fake_config_tables tables;
  const uint8_t data[] = {1, 2, 3};
  auto* low = static_cast<volatile uint8_t*>(tables.place(data, /*below_4g=*/true));
  EXPECT_LE(reinterpret_cast<uintptr_t>(low), UINT32_MAX);
  EXPECT_EQ(low[2], 3);
  // A plain build dies of the signal; a sanitizer build reports it and exits non-zero.
  auto faulted = [](int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0); };
  EXPECT_EXIT((void)low[3], faulted, "");
}

}  // namespace
