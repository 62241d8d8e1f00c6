// The firmware-call layer on 32-bit firmware: every service reached through its slot in the
// 32-bit tables, with 32-bit arguments and results widened, through a fake 32-bit firmware.

#include "kernel/efi/mixed-mode.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-globals.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/rng.h"
#include "platform/efi/status.h"
#include "test/fake-firmware/firmware32.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

TEST(mixed_mode_status, bit_31_moves_to_bit_63) {
  struct status_case {
    uint32_t status_32;
    efi_status status_64;
  };
  constexpr status_case cases[] = {
      {0x8000000e, 0x800000000000000e}, {0x00000002, 2}, {0, 0}, {0x80000003, 0x8000000000000003}};
  for (const auto& c : cases)
    EXPECT_EQ(efi_status_from_32(c.status_32), c.status_64) << std::hex << c.status_32;
}

template <typename T>
T& at(uint64_t address) {
  return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

class mixed_mode_calls : public efi_test {
 protected:
  fake_firmware32 firmware32;

  mixed_mode_calls() {
    efi_state.firmware_is_32bit = 1;
    efi_state.system_table = reinterpret_cast<efi_system_table*>(uintptr_t{firmware32.system_table});
  }
};

TEST_F(mixed_mode_calls, pool_and_pages_use_4_byte_slots_and_widen_what_comes_back) {
  uint32_t pool = firmware32.set_boot_service(0x2c, [](const fake_firmware32::arguments& a) {
    at<uint32_t>(a[2]) = 0x00345000;
    return 0u;
  });
  uint32_t free_pool = firmware32.set_boot_service(0x30, [](const fake_firmware32::arguments&) { return 0u; });
  uint32_t pages = firmware32.set_boot_service(0x20, [](const fake_firmware32::arguments& a) {
    at<uint64_t>(a[3]) = 0x7000;
    return 0x8000000eu;
  });
  uint32_t free_pages = firmware32.set_boot_service(0x24, [](const fake_firmware32::arguments&) { return 0u; });

  void* block = reinterpret_cast<void*>(uintptr_t{0xdeadbeefcafef00d});
  ASSERT_EQ(efi_allocate_pool(EfiLoaderData, 0x90, &block), EFI_SUCCESS);
  EXPECT_EQ(block, reinterpret_cast<void*>(0x00345000));
  ASSERT_EQ(firmware32.calls_to(pool).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(pool)[0][0], uint64_t{EfiLoaderData});
  EXPECT_EQ(firmware32.calls_to(pool)[0][1], 0x90u);
  efi_free_pool(block);
  ASSERT_EQ(firmware32.calls_to(free_pool).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(free_pool)[0][0], 0x00345000u);

  efi_physical_address address = 0xffffffff;
  EXPECT_EQ(efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, 3, &address), EFI_NOT_FOUND);
  ASSERT_EQ(firmware32.calls_to(pages).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(pages)[0][0], uint64_t{AllocateMaxAddress});
  EXPECT_EQ(firmware32.calls_to(pages)[0][2], 3u);

  // A 64-bit address goes as two arguments, low half first.
  efi_free_pages(0x123456000, 2);
  ASSERT_EQ(firmware32.calls_to(free_pages).size(), 1u);
  fake_firmware32::arguments want = {0x23456000, 1, 2, 0, 0, 0, 0, 0};
  EXPECT_EQ(firmware32.calls_to(free_pages)[0], want);
}

TEST_F(mixed_mode_calls, the_memory_map_sizes_and_key_are_4_bytes_wide) {
  firmware32.set_boot_service(0x28, [](const fake_firmware32::arguments& a) {
    EXPECT_EQ(at<uint32_t>(a[0]), 0x1000u);
    at<uint32_t>(a[0]) = 0x300;
    at<uint32_t>(a[2]) = 0x77;
    at<uint32_t>(a[3]) = 48;
    at<uint32_t>(a[4]) = 1;
    return 0u;
  });
  uint8_t map[0x1000];
  size_t size = sizeof map;
  size_t key = ~size_t{0};
  size_t descriptor_size = ~size_t{0};
  uint32_t version = 0;
  ASSERT_EQ(efi_get_memory_map(&size, reinterpret_cast<efi_memory_descriptor*>(map), &key, &descriptor_size, &version),
            EFI_SUCCESS);
  EXPECT_EQ(size, 0x300u);
  EXPECT_EQ(key, 0x77u);
  EXPECT_EQ(descriptor_size, 48u);
  EXPECT_EQ(version, 1u);
}

TEST_F(mixed_mode_calls, the_loaded_image_is_read_in_its_32_bit_layout) {
  uint32_t image = firmware32.place(0x40);
  at<uint32_t>(image + 0x0c) = 0x5500;     // DeviceHandle
  at<uint32_t>(image + 0x10) = 0x6600;     // FilePath
  at<uint32_t>(image + 0x18) = 6;          // LoadOptionsSize
  at<uint32_t>(image + 0x1c) = 0xabc000;   // LoadOptions
  at<uint32_t>(image + 0x20) = 0x1000000;  // ImageBase
  at<uint64_t>(image + 0x28) = 0x2345000;  // ImageSize
  uint32_t handle_protocol = firmware32.set_boot_service(0x58, [image](const fake_firmware32::arguments& a) {
    at<uint32_t>(a[2]) = image;
    return 0u;
  });
  void* found = reinterpret_cast<void*>(uintptr_t{0xdeadbeefcafef00d});
  ASSERT_EQ(efi_handle_protocol(reinterpret_cast<efi_handle>(0x4400), EFI_LOADED_IMAGE_PROTOCOL_GUID, &found),
            EFI_SUCCESS);
  ASSERT_EQ(firmware32.calls_to(handle_protocol).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(handle_protocol)[0][0], 0x4400u);
  const auto* view = static_cast<const efi_loaded_image_protocol*>(found);
  EXPECT_EQ(view->DeviceHandle, reinterpret_cast<efi_handle>(0x5500));
  EXPECT_EQ(view->FilePath, reinterpret_cast<efi_device_path_protocol*>(0x6600));
  EXPECT_EQ(view->LoadOptionsSize, 6u);
  EXPECT_EQ(view->LoadOptions, reinterpret_cast<void*>(0xabc000));
  EXPECT_EQ(view->ImageBase, reinterpret_cast<void*>(0x1000000));
  EXPECT_EQ(view->ImageSize, 0x2345000u);
}

TEST_F(mixed_mode_calls, other_protocols_are_absent_without_asking_the_firmware) {
  void* found = nullptr;
  EXPECT_EQ(efi_handle_protocol(reinterpret_cast<efi_handle>(0x4400), EFI_RNG_PROTOCOL_GUID, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(efi_locate_protocol(EFI_RNG_PROTOCOL_GUID, &found), EFI_NOT_FOUND);
  size_t count = 0;
  efi_handle* handles = nullptr;
  EXPECT_EQ(efi_locate_handle_buffer(EFI_RNG_PROTOCOL_GUID, &count, &handles), EFI_NOT_FOUND);
  efi_device_path_protocol* path = nullptr;
  efi_handle handle = nullptr;
  EXPECT_EQ(efi_locate_device_path(EFI_RNG_PROTOCOL_GUID, &path, &handle), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(firmware32.calls.empty());
}

TEST_F(mixed_mode_calls, variables_exit_and_console_use_their_32_bit_slots) {
  uint32_t get = firmware32.set_runtime_service(0x30, [](const fake_firmware32::arguments& a) {
    at<uint32_t>(a[3]) = 9;
    return 0x80000005u;
  });
  uint32_t set = firmware32.set_runtime_service(0x38, [](const fake_firmware32::arguments&) { return 0u; });
  uint32_t exit = firmware32.set_boot_service(0x78, [](const fake_firmware32::arguments&) { return 0u; });
  uint32_t exit_boot = firmware32.set_boot_service(0x80, [](const fake_firmware32::arguments&) { return 0u; });
  uint32_t output = firmware32.set_console_service(0x04, [](const fake_firmware32::arguments&) { return 0u; });

  size_t size = ~size_t{0} << 8;
  uint8_t data[4];
  EXPECT_EQ(efi_get_variable(u"SecureBoot", EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &size, data),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 9u);
  ASSERT_EQ(firmware32.calls_to(get).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(get)[0][4], reinterpret_cast<uintptr_t>(data));

  EXPECT_EQ(efi_set_variable(u"X", EFI_LOADED_IMAGE_PROTOCOL_GUID, 7, 4, data), EFI_SUCCESS);
  ASSERT_EQ(firmware32.calls_to(set).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(set)[0][2], 7u);
  EXPECT_EQ(firmware32.calls_to(set)[0][3], 4u);

  EXPECT_EQ(efi_exit_boot_services(reinterpret_cast<efi_handle>(0x4400), 0x77), EFI_SUCCESS);
  ASSERT_EQ(firmware32.calls_to(exit_boot).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(exit_boot)[0][1], 0x77u);

  efi_exit(reinterpret_cast<efi_handle>(0x4400), EFI_LOAD_ERROR);
  ASSERT_EQ(firmware32.calls_to(exit).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(exit)[0][1], 0x80000001u);

  const char16_t text[] = u"hi";
  efi_console_output(text);
  ASSERT_EQ(firmware32.calls_to(output).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(output)[0][0], firmware32.con_out);
  EXPECT_EQ(firmware32.calls_to(output)[0][1], reinterpret_cast<uintptr_t>(text));
}

TEST_F(mixed_mode_calls, the_boot_services_pointer_is_read_at_0x3c) {
  auto* table = reinterpret_cast<efi_system_table*>(uintptr_t{firmware32.system_table});
  EXPECT_TRUE(efi_system_table_has_boot_services(table));
  EXPECT_TRUE(efi_system_table_signature_ok(table));
  firmware32.write_u32(firmware32.system_table + 0x3c, 0);
  EXPECT_FALSE(efi_system_table_has_boot_services(table));
}

}  // namespace
