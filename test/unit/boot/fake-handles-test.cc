// The fake firmware's LocateDevicePath, which several stub concerns rely on: the handle with
// the protocol whose device path is the longest node-wise prefix wins, and the path pointer
// moves past that prefix.

#include <vector>

#include "src/boot/util.h"
#include "test/fake-firmware/handles.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"

namespace {

constexpr efi_guid TEST_PROTOCOL = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr efi_guid OTHER_PROTOCOL = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};

class fake_handles_test : public stub_test {};

TEST_F(fake_handles_test, locate_device_path_takes_the_longest_prefix_with_the_protocol) {
  int disk = 0, partition = 0, deeper = 0, pathless = 0;
  int interface = 0;
  handles.add_device_path(&disk, device_path_builder{}.pci(1, 0).end());
  handles.add(&disk, TEST_PROTOCOL, &interface);
  handles.add_device_path(&partition, device_path_builder{}.pci(1, 0).pci(2, 0).end());
  handles.add(&partition, TEST_PROTOCOL, &interface);
  // Longer still, but without the protocol asked for.
  handles.add_device_path(&deeper, device_path_builder{}.pci(1, 0).pci(2, 0).pci(3, 0).end());
  handles.add(&deeper, OTHER_PROTOCOL, &interface);
  handles.add(&pathless, TEST_PROTOCOL, &interface);

  struct locate_case {
    const char* name;
    std::vector<uint8_t> path;
    efi_status want;
    void* want_handle;
    size_t want_rest;  // offset of the remaining path
  } cases[] = {
      {"below the partition", device_path_builder{}.pci(1, 0).pci(2, 0).pci(3, 0).file(u"x").end(), EFI_SUCCESS,
       &partition, 12},
      {"below the disk", device_path_builder{}.pci(1, 0).pci(5, 0).end(), EFI_SUCCESS, &disk, 6},
      {"exactly the disk", device_path_builder{}.pci(1, 0).end(), EFI_SUCCESS, &disk, 6},
      {"node differs in its data", device_path_builder{}.pci(1, 1).end(), EFI_NOT_FOUND, nullptr, 0},
      {"shorter than every handle path", device_path_builder{}.end(), EFI_NOT_FOUND, nullptr, 0},
      {"broken node", device_path_builder{}.node_with_length(1, 1, 0).end(), EFI_NOT_FOUND, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = const_cast<efi_device_path_protocol*>(as_device_path(c.path));
    efi_device_path_protocol* rest = path;
    efi_handle found = nullptr;
    EXPECT_EQ(BS->LocateDevicePath(&TEST_PROTOCOL, &rest, &found), c.want);
    EXPECT_EQ(found, c.want_handle);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(rest) - reinterpret_cast<uint8_t*>(path), static_cast<ptrdiff_t>(c.want_rest));
  }

  efi_handle found = nullptr;
  EXPECT_EQ(BS->LocateDevicePath(&TEST_PROTOCOL, nullptr, &found), EFI_INVALID_PARAMETER);
}

}  // namespace
