// The firmware-call layer on 32-bit firmware: every service reached through its slot in the
// 32-bit tables, with 32-bit arguments and results widened, through a fake 32-bit firmware.

#include "kernel/efi/mixed-mode.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-globals.h"
#include "platform/efi/protocol/device-path-from-text.h"
#include "platform/efi/protocol/load-file2.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/memory-attribute.h"
#include "platform/efi/protocol/pci-io.h"
#include "platform/efi/protocol/rng.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/protocol/tcg2.h"
#include "platform/efi/status.h"
#include "test/fake-firmware/firmware32.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

// An error keeps its low bits while its top bit moves up: 0x8000000e becomes 0x800000000000000e.
// Zero-extending would give 0x000000008000000e and sign-extending 0xffffffff8000000e, and neither
// equals a 64-bit EFI error code. Values with bit 31 clear, such as the warning 2 and success 0,
// pass through unchanged.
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

// Handlers get their arguments as plain numbers, and this turns one back into an object in the
// test's own memory. T sets how many bytes are touched: with uint32_t a handler writes four bytes
// and leaves the next four as they were, which is how the tests catch a result that was not
// widened. The address must point at live memory.
template <typename T>
T& at(uint64_t address) {
  return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// The fixture puts the layer into 32-bit mode for each test. A test fills table slots with
// handlers, calls the ordinary efi_ functions, then looks up what arrived with calls_to, keyed by
// the address that the slot setter returned.
class mixed_mode_calls : public efi_test {
 protected:
  fake_firmware32 firmware32;

  mixed_mode_calls() {
    // The flag and the table pointer belong together: the flag says how the table is laid out, so
    // a 32-bit table read without it would have its 4-byte slots taken for 8-byte ones.
    efi_state.firmware_is_32bit = 1;
    efi_state.system_table = reinterpret_cast<efi_system_table*>(uintptr_t{firmware32.system_table});
  }
};

TEST_F(mixed_mode_calls, pool_and_pages_use_4_byte_slots_and_widen_what_comes_back) {
  // Slot offsets follow from the 24-byte table header and 4-byte entries: AllocatePool is the
  // sixth boot service, so 24 + 5 * 4 = 0x2c. The 64-bit table has it at 24 + 5 * 8 = 0x40.
  uint32_t pool = firmware32.set_boot_service(0x2c, [](const fake_firmware32::arguments& a) {
    at<uint32_t>(a[2]) = 0x00345000;
    return 0u;
  });
  uint32_t free_pool = firmware32.set_boot_service(0x30, [](const fake_firmware32::arguments&) { return 0u; });
  uint32_t pages = firmware32.set_boot_service(0x20, [](const fake_firmware32::arguments& a) {
    // A physical address is 64 bits wide even on 32-bit firmware, so this handler writes all eight
    // bytes, unlike the pool handler with its 4-byte pointer.
    at<uint64_t>(a[3]) = 0x7000;
    return 0x8000000eu;
  });
  uint32_t free_pages = firmware32.set_boot_service(0x24, [](const fake_firmware32::arguments&) { return 0u; });

  // The upper half is filled on purpose. If the firmware's four bytes were written straight over
  // this variable, it would read 0xdeadbeef00345000; the check needs 0x00345000, so the upper half
  // has to be cleared.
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
  // The handler's 0x8000000e has to come back as the 64-bit EFI_NOT_FOUND, so this covers status
  // widening on a real call path and not just in the conversion function.
  EXPECT_EQ(efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, 3, &address), EFI_NOT_FOUND);
  ASSERT_EQ(firmware32.calls_to(pages).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(pages)[0][0], uint64_t{AllocateMaxAddress});
  EXPECT_EQ(firmware32.calls_to(pages)[0][2], 3u);

  // A 64-bit address goes as two arguments, low half first.
  efi_free_pages(0x123456000, 2);
  ASSERT_EQ(firmware32.calls_to(free_pages).size(), 1u);
  // 0x123456000 splits into 0x23456000 and 1, which pushes the page count 2 into the third place.
  // Comparing all eight recorded arguments also shows that the unused ones are zero.
  fake_firmware32::arguments want = {0x23456000, 1, 2, 0, 0, 0, 0, 0};
  EXPECT_EQ(firmware32.calls_to(free_pages)[0], want);
}

TEST_F(mixed_mode_calls, the_memory_map_sizes_and_key_are_4_bytes_wide) {
  firmware32.set_boot_service(0x28, [](const fake_firmware32::arguments& a) {
    // The size goes both ways: the caller's 0x1000 has to be in the 4-byte slot before the call,
    // and the handler's 0x300 has to be copied back after it.
    EXPECT_EQ(at<uint32_t>(a[0]), 0x1000u);
    at<uint32_t>(a[0]) = 0x300;
    at<uint32_t>(a[2]) = 0x77;
    // Only the size, key and descriptor size need widening, as they are size_t for the caller. The
    // version is 32 bits wide on both sides.
    at<uint32_t>(a[3]) = 48;
    at<uint32_t>(a[4]) = 1;
    return 0u;
  });
  uint8_t map[0x1000];
  size_t size = sizeof map;
  // All ones show up a half-written result: with only the low four bytes replaced, the key would
  // read 0xffffffff00000077 instead of 0x77. The descriptor size is set up the same way.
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
  // In this layout pointers and handles take four bytes, so DeviceHandle follows a 4-byte
  // revision, parent handle and system table pointer, at 3 * 4 = 0x0c.
  at<uint32_t>(image + 0x0c) = 0x5500;     // DeviceHandle
  at<uint32_t>(image + 0x10) = 0x6600;     // FilePath
  at<uint32_t>(image + 0x18) = 6;          // LoadOptionsSize
  at<uint32_t>(image + 0x1c) = 0xabc000;   // LoadOptions
  at<uint32_t>(image + 0x20) = 0x1000000;  // ImageBase
  // ImageSize is a 64-bit field aligned to eight bytes, so it starts at 0x28 and leaves a gap at
  // 0x24 after the 4-byte ImageBase.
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
  // The result is read through the native structure, so the call has to hand out a converted view
  // and not the firmware's own address. Read natively from the raw image, DeviceHandle would be
  // the eight bytes at 0x18, which hold LoadOptionsSize and LoadOptions here: 0x00abc00000000006
  // instead of 0x5500.
  const auto* view = static_cast<const efi_loaded_image_protocol*>(found);
  EXPECT_EQ(view->DeviceHandle, reinterpret_cast<efi_handle>(0x5500));
  EXPECT_EQ(view->FilePath, reinterpret_cast<efi_device_path_protocol*>(0x6600));
  EXPECT_EQ(view->LoadOptionsSize, 6u);
  EXPECT_EQ(view->LoadOptions, reinterpret_cast<void*>(0xabc000));
  EXPECT_EQ(view->ImageBase, reinterpret_cast<void*>(0x1000000));
  EXPECT_EQ(view->ImageSize, 0x2345000u);
}

TEST_F(mixed_mode_calls, protocols_without_a_32_bit_form_here_are_absent_without_asking_the_firmware) {
  // Starts as null so that the check further down can show that neither refused call stored
  // anything in it.
  void* found = nullptr;
  // The refusal takes the status that a caller of each service expects for a missing protocol:
  // EFI_UNSUPPORTED when asking a given handle, EFI_NOT_FOUND from the three locate services.
  // Callers then need no special case for 32-bit firmware.
  EXPECT_EQ(efi_handle_protocol(reinterpret_cast<efi_handle>(0x4400), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &found),
            EFI_UNSUPPORTED);
  EXPECT_EQ(efi_locate_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &found), EFI_NOT_FOUND);
  size_t count = 0;
  efi_handle* handles = nullptr;
  EXPECT_EQ(efi_locate_handle_buffer(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &count, &handles), EFI_NOT_FOUND);
  efi_device_path_protocol* path = nullptr;
  efi_handle handle = nullptr;
  EXPECT_EQ(efi_locate_device_path(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &path, &handle), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  // The fake records the calls it gets, so an empty list proves that the answers came from the
  // layer itself.
  EXPECT_TRUE(firmware32.calls.empty());
}

// LoadFile2 of the initrd: LocateDevicePath moves a 4-byte cursor and gives a 4-byte handle;
// LoadFile reports its size in a 4-byte slot.
TEST_F(mixed_mode_calls, the_initrd_load_file2_is_found_and_called_in_its_32_bit_form) {
  // Room for a 20-byte node followed by a 4-byte end node. The contents stay unset because the
  // fake LocateDevicePath does not parse them; only the addresses count.
  uint32_t media_path = firmware32.place(24);
  uint32_t load_file = firmware32.place(4);
  uint32_t locate = firmware32.set_boot_service(0x68, [](const fake_firmware32::arguments& a) {
    // The cursor is read as well as written, so the sum is right only if the caller's path was
    // first copied into the 4-byte slot. It then points at media_path + 20, where the end node
    // would be.
    at<uint32_t>(a[1]) += 20;
    at<uint32_t>(a[2]) = 0x7700;
    return 0u;
  });
  uint32_t load = firmware32.add_function([](const fake_firmware32::arguments& a) {
    at<uint32_t>(a[3]) = 0x1234;
    return 0x80000005u;
  });
  // LoadFile is the protocol's only member, so its 4-byte pointer sits at offset 0 and the whole
  // protocol takes four bytes.
  firmware32.write_u32(load_file, load);

  auto* path = static_cast<efi_device_path_protocol*>(firmware32.at(media_path));
  efi_handle handle = nullptr;
  ASSERT_EQ(efi_locate_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle), EFI_SUCCESS);
  ASSERT_EQ(firmware32.calls_to(locate).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(locate)[0][0], reinterpret_cast<uintptr_t>(&EFI_LOAD_FILE2_PROTOCOL_GUID));
  EXPECT_EQ(path, firmware32.at(media_path + 20));
  EXPECT_EQ(handle, reinterpret_cast<efi_handle>(0x7700));

  // This is 0xffffffffffffff00, so the upper half is full of ones. The 0x1234 check fails if that
  // half survives, and also if the size is copied back only on success, since the handler returns
  // the buffer-too-small error.
  size_t size = ~size_t{0} << 8;
  EXPECT_EQ(
      efi_load_file2(static_cast<efi_load_file2_protocol*>(firmware32.at(load_file)), path, false, &size, nullptr),
      EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 0x1234u);
  ASSERT_EQ(firmware32.calls_to(load).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(load)[0][0], load_file);
  // The path that LocateDevicePath moved on is the one passed to LoadFile, so the two calls are
  // checked as the chain a loader makes of them.
  EXPECT_EQ(firmware32.calls_to(load)[0][1], media_path + 20u);
  EXPECT_EQ(firmware32.calls_to(load)[0][2], 0u);
  // A null buffer must reach the firmware as 0, since that makes the call a question about the
  // size.
  EXPECT_EQ(firmware32.calls_to(load)[0][4], 0u);
}

// Files for "initrd=": the volume's root, a file opened with its 64-bit mode in two halves, read
// and asked for its information with 4-byte sizes, and closed; the device path from its text.
TEST_F(mixed_mode_calls, files_and_device_path_text_are_called_in_their_32_bit_forms) {
  uint32_t fs = firmware32.place(12);
  uint32_t directory = firmware32.place(0x28);
  uint32_t file = firmware32.place(0x28);
  uint32_t text_protocol = firmware32.place(8);
  // Registers a handler, stores its 32-bit address in a protocol slot and returns that address, so
  // the same value serves as function pointer and as key for calls_to.
  auto install = [this](uint32_t slot, fake_firmware32::handler h) {
    uint32_t function = firmware32.add_function(std::move(h));
    firmware32.write_u32(slot, function);
    return function;
  };
  // The protocol begins with a 64-bit revision, so its first function pointer is at offset 8. The
  // file protocol starts the same way, which puts Open at 0x08, Close at 0x0c, Read at 0x14 and
  // GetInfo at 0x24.
  install(fs + 8, [directory](const fake_firmware32::arguments& a) {
    at<uint32_t>(a[1]) = directory;
    return 0u;
  });
  uint32_t open = install(directory + 0x08, [file](const fake_firmware32::arguments& a) {
    at<uint32_t>(a[1]) = file;
    return 0u;
  });
  uint32_t read = install(file + 0x14, [](const fake_firmware32::arguments& a) {
    at<uint32_t>(a[1]) = 0x200;
    return 0u;
  });
  uint32_t info = install(file + 0x24, [](const fake_firmware32::arguments& a) {
    at<uint32_t>(a[2]) = 0x60;
    return 0x80000005u;
  });
  uint32_t close = install(file + 0x0c, [](const fake_firmware32::arguments&) { return 0u; });
  // This service returns the device path pointer itself and no status, so the value has to come
  // back as a pointer.
  uint32_t to_path = install(text_protocol + 4, [](const fake_firmware32::arguments&) { return 0x5a5a000u; });

  efi_file_protocol* root = nullptr;
  ASSERT_EQ(efi_fs_open_volume(static_cast<efi_simple_file_system_protocol*>(firmware32.at(fs)), &root), EFI_SUCCESS);
  EXPECT_EQ(root, firmware32.at(directory));
  efi_file_protocol* opened = nullptr;
  const char16_t name[] = u"\\initrd.img";
  ASSERT_EQ(efi_file_open(root, name, 0x8000000000000003, 0x200000001, &opened), EFI_SUCCESS);
  EXPECT_EQ(opened, firmware32.at(file));
  // Mode 0x8000000000000003 arrives as 3 then 0x80000000, and attributes 0x200000001 as 1 then 2.
  // The second argument is the address of a result slot the test can't know beforehand, so it is
  // taken from the recorded call; the handler's write through it is checked by the value of
  // opened.
  fake_firmware32::arguments want_open = {
      directory, firmware32.calls_to(open)[0][1], reinterpret_cast<uintptr_t>(name), 3, 0x80000000, 1, 2, 0};
  EXPECT_EQ(firmware32.calls_to(open)[0], want_open);

  uint8_t buffer[0x400];
  // The low half holds the true size 0x400 and the upper half is all ones, so the result equals
  // 0x200 only if the returned size replaces all eight bytes.
  size_t size = sizeof buffer | (~size_t{0} << 32);
  EXPECT_EQ(efi_file_read(opened, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 0x200u);
  ASSERT_EQ(firmware32.calls_to(read).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(read)[0][2], reinterpret_cast<uintptr_t>(buffer));

  size = 8;
  // Eight bytes are too few for the 0x60 that the handler asks for. The needed size must reach the
  // caller along with the error, or it could not allocate a buffer and try again.
  EXPECT_EQ(efi_file_get_info(opened, EFI_FILE_INFO_ID, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 0x60u);
  ASSERT_EQ(firmware32.calls_to(info).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(info)[0][1], reinterpret_cast<uintptr_t>(&EFI_FILE_INFO_ID));

  efi_file_close(opened);
  ASSERT_EQ(firmware32.calls_to(close).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(close)[0][0], file);

  const char16_t text[] = u"PciRoot(0x0)";
  EXPECT_EQ(
      efi_text_to_device_path(static_cast<efi_device_path_from_text_protocol*>(firmware32.at(text_protocol)), text),
      reinterpret_cast<efi_device_path_protocol*>(0x5a5a000));
  ASSERT_EQ(firmware32.calls_to(to_path).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(to_path)[0][0], reinterpret_cast<uintptr_t>(text));
}

// PCI I/O for the bus-master shut-down: the handle array widened from 4-byte handles into a block
// of the image's own (the firmware's freed); configuration access and location in 32-bit slots.
TEST_F(mixed_mode_calls, pci_handles_and_functions_are_taken_in_their_32_bit_forms) {
  // Two handles packed into eight bytes. Read as native handles, they would merge into the single
  // value 0x0000220000001100, which is why the array has to be copied out and widened.
  uint32_t array = firmware32.place(8);
  firmware32.write_u32(array, 0x1100);
  firmware32.write_u32(array + 4, 0x2200);
  uint32_t locate = firmware32.set_boot_service(0xa8, [array](const fake_firmware32::arguments& a) {
    at<uint32_t>(a[3]) = 2;
    at<uint32_t>(a[4]) = array;
    return 0u;
  });
  // Serves the allocation of the widened array with real memory of the size asked for, because the
  // layer writes the handles into it. A fixed made-up address, as in the pool test, would not do
  // here.
  firmware32.set_boot_service(0x2c, [this](const fake_firmware32::arguments& a) {
    at<uint32_t>(a[2]) = firmware32.place(a[1]);
    return 0u;
  });
  uint32_t free_pool = firmware32.set_boot_service(0x30, [](const fake_firmware32::arguments&) { return 0u; });

  size_t count = 0;
  efi_handle* handles = nullptr;
  ASSERT_EQ(efi_locate_handle_buffer(EFI_PCI_IO_PROTOCOL_GUID, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], reinterpret_cast<efi_handle>(0x1100));
  EXPECT_EQ(handles[1], reinterpret_cast<efi_handle>(0x2200));
  ASSERT_EQ(firmware32.calls_to(locate).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(locate)[0][0], uint64_t{ByProtocol});
  // Exactly one block is freed during the lookup, and it is the firmware's array. The widened copy
  // has to stay, since the caller is still holding it.
  ASSERT_EQ(firmware32.calls_to(free_pool).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(free_pool)[0][0], array);

  uint32_t pci = firmware32.place(0x58);
  auto install = [this](uint32_t slot, fake_firmware32::handler h) {
    uint32_t function = firmware32.add_function(std::move(h));
    firmware32.write_u32(slot, function);
    return function;
  };
  uint32_t read = install(pci + 0x18, [](const fake_firmware32::arguments& a) {
    // The buffer is the caller's own 16-bit word, passed by address, so the handler writes just
    // two bytes and nothing needs widening.
    at<uint16_t>(a[4]) = 0x0604;
    return 0u;
  });
  uint32_t write = install(pci + 0x1c, [](const fake_firmware32::arguments&) { return 0u; });
  install(pci + 0x38, [](const fake_firmware32::arguments& a) {
    at<uint32_t>(a[1]) = 1;
    at<uint32_t>(a[2]) = 2;
    at<uint32_t>(a[3]) = 3;
    at<uint32_t>(a[4]) = 4;
    return 0u;
  });
  auto* protocol = static_cast<efi_pci_io_protocol*>(firmware32.at(pci));
  uint16_t word = 0;
  ASSERT_EQ(efi_pci_config(protocol, false, EfiPciIoWidthUint16, 0x0a, 1, &word), EFI_SUCCESS);
  EXPECT_EQ(word, 0x0604);
  // The arguments are the protocol, the width, the offset, the count and the buffer. The offset
  // takes one place, as it is 32 bits wide in this protocol, so it is not split like the 64-bit
  // values elsewhere.
  fake_firmware32::arguments want_read = {pci, EfiPciIoWidthUint16, 0x0a, 1, reinterpret_cast<uintptr_t>(&word), 0, 0,
                                          0};
  EXPECT_EQ(firmware32.calls_to(read)[0], want_read);
  // The flag picks the slot: false went to Read at 0x18, true must go to Write at 0x1c, with the
  // same argument order.
  ASSERT_EQ(efi_pci_config(protocol, true, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_SUCCESS);
  ASSERT_EQ(firmware32.calls_to(write).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(write)[0][2], 0x04u);

  // Each of the four locations is widened on its own, and distinct values from 1 to 4 would show
  // any two of them swapped.
  size_t place[4] = {~size_t{0}, ~size_t{0}, ~size_t{0}, ~size_t{0}};
  ASSERT_EQ(efi_pci_location(protocol, &place[0], &place[1], &place[2], &place[3]), EFI_SUCCESS);
  EXPECT_EQ(place[0], 1u);
  EXPECT_EQ(place[1], 2u);
  EXPECT_EQ(place[2], 3u);
  EXPECT_EQ(place[3], 4u);

  // The ROM: a u64 size after the last 4-byte slot, then a 4-byte image pointer.
  firmware32.write_u32(pci + 0x48, 0x2000);
  // The upper half of the 64-bit size at 0x48. The image pointer comes right after it at 0x48 + 8
  // = 0x50, and as it is only four bytes wide it has to be zero-extended.
  firmware32.write_u32(pci + 0x4c, 0);
  firmware32.write_u32(pci + 0x50, 0x00c0000);
  uint64_t rom_size = 0;
  const void* rom_image = nullptr;
  efi_pci_rom(protocol, &rom_size, &rom_image);
  EXPECT_EQ(rom_size, 0x2000u);
  EXPECT_EQ(rom_image, reinterpret_cast<const void*>(uintptr_t{0xc0000}));
}

// Stall goes through its 4-byte slot; console input and timer events have no 32-bit form here,
// so a wait for a key finds no input and falls back to that stall.
TEST_F(mixed_mode_calls, stall_is_called_and_input_and_timers_are_absent) {
  uint32_t stall = firmware32.set_boot_service(0x88, [](const fake_firmware32::arguments&) { return 0u; });
  // Stall counts in microseconds, so this asks for ten seconds, but the fake handler returns at
  // once.
  EXPECT_EQ(efi_stall(10000000), EFI_SUCCESS);
  ASSERT_EQ(firmware32.calls_to(stall).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(stall)[0][0], 10000000u);
  EXPECT_EQ(efi_console_input(), nullptr);
  efi_event event = nullptr;
  EXPECT_EQ(efi_create_timer_event(&event), EFI_UNSUPPORTED);
  size_t index = 0;
  EXPECT_EQ(efi_wait_for_event(1, &event, &index), EFI_UNSUPPORTED);
  // Still just the one stall call, so none of the three input and timer functions went to the
  // firmware.
  EXPECT_EQ(firmware32.calls.size(), 1u);
}

// The RNG and TCG2 protocols: found by LocateProtocol, called through their 4-byte slots, the
// 64-bit values of HashLogExtendEvent as two arguments each.
TEST_F(mixed_mode_calls, rng_and_tcg2_are_called_in_their_32_bit_forms) {
  uint32_t rng = firmware32.place(8);
  uint32_t tcg2 = firmware32.place(20);
  // One handler serves both lookups and tells them apart by the GUID's contents, so the test does
  // not depend on the order in which the protocols are asked for.
  uint32_t locate = firmware32.set_boot_service(0xac, [rng, tcg2](const fake_firmware32::arguments& a) {
    const auto* guid = reinterpret_cast<const efi_guid*>(static_cast<uintptr_t>(a[0]));
    at<uint32_t>(a[2]) = std::memcmp(guid, &EFI_RNG_PROTOCOL_GUID, sizeof *guid) == 0 ? rng : tcg2;
    return 0u;
  });
  auto install = [this](uint32_t slot) {
    uint32_t function = firmware32.add_function([](const fake_firmware32::arguments&) { return 0u; });
    firmware32.write_u32(slot, function);
    return function;
  };
  uint32_t rng_function = install(rng + 4);
  uint32_t get_log_function = install(tcg2 + 4);
  uint32_t hash_function = install(tcg2 + 8);

  void* found = nullptr;
  ASSERT_EQ(efi_locate_protocol(EFI_RNG_PROTOCOL_GUID, &found), EFI_SUCCESS);
  // Here the result is the firmware's own address, merely widened. Unlike the loaded image, these
  // protocols are called and not read field by field, and the call wrappers take this address as
  // the first argument.
  EXPECT_EQ(found, reinterpret_cast<void*>(uintptr_t{rng}));
  uint8_t bytes[16];
  EXPECT_EQ(efi_rng_get(static_cast<efi_rng_protocol*>(found), &EFI_RNG_ALGORITHM_RAW, sizeof bytes, bytes),
            EFI_SUCCESS);
  ASSERT_EQ(firmware32.calls_to(rng_function).size(), 1u);
  fake_firmware32::arguments want_rng = {rng,
                                         reinterpret_cast<uintptr_t>(&EFI_RNG_ALGORITHM_RAW),
                                         sizeof bytes,
                                         reinterpret_cast<uintptr_t>(bytes),
                                         0,
                                         0,
                                         0,
                                         0};
  EXPECT_EQ(firmware32.calls_to(rng_function)[0], want_rng);

  ASSERT_EQ(efi_locate_protocol(EFI_TCG2_PROTOCOL_GUID, &found), EFI_SUCCESS);
  auto* protocol = static_cast<efi_tcg2_protocol*>(found);
  efi_tcg2_event event{};
  // Each value has different halves, so a swap or a lost half shows: 0x100000002 gives 2 and 1,
  // 0x123456000 gives 0x23456000 and 1, 0x500000003 gives 3 and 5. With the protocol in front and
  // the event behind, they fill all eight places.
  EXPECT_EQ(efi_tcg2_hash_log_extend_event(protocol, 0x100000002, 0x123456000, 0x500000003, &event), EFI_SUCCESS);
  ASSERT_EQ(firmware32.calls_to(hash_function).size(), 1u);
  fake_firmware32::arguments want_hash = {tcg2, 2, 1, 0x23456000, 1, 3, 5, reinterpret_cast<uintptr_t>(&event)};
  EXPECT_EQ(firmware32.calls_to(hash_function)[0], want_hash);

  efi_physical_address location = 0;
  efi_physical_address last = 0;
  bool truncated = false;
  // The log addresses are 64 bits wide for 32-bit firmware too, so the caller's variables are
  // passed directly, and the expected arguments name exactly those variables.
  EXPECT_EQ(efi_tcg2_get_event_log(protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated),
            EFI_SUCCESS);
  ASSERT_EQ(firmware32.calls_to(get_log_function).size(), 1u);
  fake_firmware32::arguments want_log = {tcg2,
                                         EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                                         reinterpret_cast<uintptr_t>(&location),
                                         reinterpret_cast<uintptr_t>(&last),
                                         reinterpret_cast<uintptr_t>(&truncated),
                                         0,
                                         0,
                                         0};
  EXPECT_EQ(firmware32.calls_to(get_log_function)[0], want_log);
  // One lookup for each protocol; the calls made through them caused no further ones.
  EXPECT_EQ(firmware32.calls_to(locate).size(), 2u);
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

  // The same upper-half check as for the initrd's size. The variable needs 9 bytes, and that
  // number must come back together with the error.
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

  // This is the status conversion in reverse: 0x8000000000000001 has to become 0x80000001. Plain
  // truncation would leave 1, which reads as a warning and not as an error. The fake handler
  // returns, so the test can go on after a call that ends the image on real firmware.
  efi_exit(reinterpret_cast<efi_handle>(0x4400), EFI_LOAD_ERROR);
  ASSERT_EQ(firmware32.calls_to(exit).size(), 1u);
  EXPECT_EQ(firmware32.calls_to(exit)[0][1], 0x80000001u);

  const char16_t text[] = u"hi";
  efi_console_output(text);
  ASSERT_EQ(firmware32.calls_to(output).size(), 1u);
  // The console function takes its protocol as the first argument, so the 32-bit ConOut address
  // must be read from the system table and passed along with the text.
  EXPECT_EQ(firmware32.calls_to(output)[0][0], firmware32.con_out);
  EXPECT_EQ(firmware32.calls_to(output)[0][1], reinterpret_cast<uintptr_t>(text));
}

// The boot services pointer is the last of nine 4-byte fields after the 24-byte header and the
// vendor pointer's start at 0x18, so 0x18 + 9 * 4 = 0x3c.
TEST_F(mixed_mode_calls, the_boot_services_pointer_is_read_at_0x3c) {
  auto* table = reinterpret_cast<efi_system_table*>(uintptr_t{firmware32.system_table});
  EXPECT_TRUE(efi_system_table_has_boot_services(table));
  EXPECT_TRUE(efi_system_table_signature_ok(table));
  // Zeroing only this slot flips the answer from true to false, which proves that the check reads
  // these four bytes and no neighbouring field.
  firmware32.write_u32(firmware32.system_table + 0x3c, 0);
  EXPECT_FALSE(efi_system_table_has_boot_services(table));
}

}  // namespace
