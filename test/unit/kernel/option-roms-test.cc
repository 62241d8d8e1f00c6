/*
 * Runs option_roms_attach against fake PCI devices and checks the linked list of ROM nodes that it
 * hangs on the boot parameter page. Expected nodes are built byte by byte at fixed offsets, and
 * the real ones are copied out of the chain as raw bytes, so a changed field offset fails the
 * comparison. The nodes live in the fake firmware's pool and belong to the test once attached;
 * they have to be freed between runs, because a later run appends to whatever chain the page
 * holds. Counts of live pool blocks show that temporary buffers and rejected nodes were released.
 */
#include "kernel/efi/option-roms.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test/fake-firmware/pci-io.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

// Seed 1 gives 1, 8, 15 and so on, modulo 256. As 7 is odd, the pattern repeats only after 256
// bytes, so a shifted or shortened copy does not match, and different seeds keep the devices' ROMs
// apart.
std::vector<uint8_t> rom_bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> rom(size);
  for (size_t i = 0; i < size; i++)
    rom[i] = static_cast<uint8_t>(seed + i * 7);
  return rom;
}

// The chain from the page's head, each node's bytes from its header through its data.
std::vector<std::vector<uint8_t>> chain_of(const boot_param_page& page) {
  std::vector<std::vector<uint8_t>> nodes;
  for (uint64_t at = page.setup_header.extra_data_head; at != 0;) {
    const auto* node = reinterpret_cast<const extra_data_node*>(at);
    const auto* bytes = reinterpret_cast<const uint8_t*>(node);
    // The length field leaves out the 16-byte header, so both are added. The bytes are copied,
    // which lets a result be compared even after its chain has been freed.
    nodes.emplace_back(bytes, bytes + sizeof *node + node->length);
    at = node->next;
  }
  return nodes;
}

// A type-3 node as the kernel proper reads it.
std::vector<uint8_t> rom_node(uint16_t vendor, uint16_t device_id, size_t segment, size_t bus, size_t device,
                              size_t function, const std::vector<uint8_t>& rom, uint64_t next) {
  // The first 64 bytes are the 16-byte header and 48 bytes of fixed fields, and the ROM follows.
  // Starting from zeros also demands that the gap at 20 to 23 is zero in the real node.
  std::vector<uint8_t> out(64, 0);
  std::memcpy(&out[0], &next, 8);
  out[8] = 3;
  // Counts the fixed fields and the ROM but not the header: a ROM of 3 bytes gives 48 + 3 = 51,
  // with no rounding up.
  uint32_t length = static_cast<uint32_t>(48 + rom.size());
  std::memcpy(&out[12], &length, 4);
  std::memcpy(&out[16], &vendor, 2);
  std::memcpy(&out[18], &device_id, 2);
  uint64_t fields[5] = {rom.size(), segment, bus, device, function};
  std::memcpy(&out[24], fields, sizeof fields);
  out.insert(out.end(), rom.begin(), rom.end());
  return out;
}

class option_roms_test : public efi_test {
 protected:
  // Held by pointer so that the references returned by add_device stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<fake_pci_device>> devices;
  boot_param_page page{};

  fake_pci_device& add_device(uint16_t vendor, uint16_t device_id, std::vector<uint8_t> rom) {
    devices.push_back(std::make_unique<fake_pci_device>(vendor, device_id));
    fake_pci_device& d = *devices.back();
    d.set_rom(std::move(rom));
    d.install(handles);
    return d;
  }
  // The nodes go to the kernel proper; the test frees them.
  void free_chain() {
    for (uint64_t at = page.setup_header.extra_data_head; at != 0;) {
      auto* node = reinterpret_cast<extra_data_node*>(at);
      // The next address is read before the node is freed, as the node's memory must not be
      // touched afterwards.
      at = node->next;
      firmware.boot_services.FreePool(node);
    }
    // Without this the page would still point at freed nodes, and the next attach or the
    // destructor would walk them.
    page.setup_header.extra_data_head = 0;
  }
  // Runs before the base fixture is torn down, while the fake firmware that takes the blocks back
  // still exists.
  ~option_roms_test() override { free_chain(); }
};

TEST_F(option_roms_test, every_rom_becomes_a_node_in_handle_order_after_the_chain) {
  // A node already in the chain stays first.
  extra_data_node earlier{0, EXTRA_DATA_CC_BLOB, 0};
  std::vector<uint8_t> first = rom_bytes(4096, 1);
  std::vector<uint8_t> second = rom_bytes(512, 2);
  std::vector<uint8_t> third = rom_bytes(3, 3);
  fake_pci_device& a = add_device(0x1234, 0x1111, first);
  a.segment = 1;
  a.bus = 2;
  a.device = 3;
  a.function = 4;
  add_device(0x8086, 0x100e, {});  // no ROM
  fake_pci_device& b = add_device(0x1af4, 0x1000, second);
  b.bus = 0x80;
  add_device(0x10de, 0x2222, third);
  // An empty chain: the first node becomes its head.
  option_roms_attach(&page);
  EXPECT_EQ(chain_of(page).size(), 3u);
  free_chain();

  page.setup_header.extra_data_head = reinterpret_cast<uintptr_t>(&earlier);
  option_roms_attach(&page);
  ASSERT_NE(earlier.next, 0u);
  // The earlier node is a local variable and not a pool block. Moving the head past it keeps
  // free_chain from handing a stack address to FreePool.
  page.setup_header.extra_data_head = earlier.next;
  std::vector<std::vector<uint8_t>> nodes = chain_of(page);
  ASSERT_EQ(nodes.size(), 3u);
  // Node addresses are chosen at run time, so the expected next values are read from the live
  // chain; the last node must end it with 0.
  uint64_t second_at = reinterpret_cast<const extra_data_node*>(earlier.next)->next;
  uint64_t third_at = reinterpret_cast<const extra_data_node*>(second_at)->next;
  EXPECT_EQ(nodes[0], rom_node(0x1234, 0x1111, 1, 2, 3, 4, first, second_at));
  EXPECT_EQ(nodes[1], rom_node(0x1af4, 0x1000, 0, 0x80, 0, 0, second, third_at));
  EXPECT_EQ(nodes[2], rom_node(0x10de, 0x2222, 0, 0, 0, 0, third, 0));
  for (const auto& [block, type] : firmware.pool_blocks)
    EXPECT_EQ(type, EfiLoaderData);
  // One block for each of the three nodes, so the handle buffer has been freed.
  EXPECT_EQ(live_pool(), 3u);
}

TEST_F(option_roms_test, a_rom_of_16_mib_is_kept_and_one_byte_more_is_not) {
  fake_pci_device& d = add_device(0x1234, 0x5678, {});
  // One byte longer than the limit, so both sizes tried below describe memory that really exists.
  std::vector<uint8_t> big(OPTION_ROM_SIZE_MAX + 1, 0xa5);
  d.proto.RomImage = big.data();
  d.proto.RomSize = big.size();
  option_roms_attach(&page);
  EXPECT_EQ(page.setup_header.extra_data_head, 0u);
  d.proto.RomSize = OPTION_ROM_SIZE_MAX;
  option_roms_attach(&page);
  std::vector<std::vector<uint8_t>> nodes = chain_of(page);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].size(), 64 + OPTION_ROM_SIZE_MAX);
  // A size without an image is no ROM either.
  free_chain();
  d.proto.RomImage = nullptr;
  option_roms_attach(&page);
  EXPECT_EQ(page.setup_header.extra_data_head, 0u);
}

TEST_F(option_roms_test, a_device_that_cannot_be_read_is_left_out_and_freed) {
  struct failure_case {
    const char* name;
    // Counts from 1: the vendor ID is the first read and the device ID the second, as the expected
    // messages show.
    size_t fail_from_read;  // 0: no read fails
    efi_status location_status;
    int fail_pool_after;  // -1: none
    std::string want_log;
    size_t want_nodes;  // the good device's, unless it fails too
  };
  const failure_case cases[] = {
      {"vendor read", 1, EFI_SUCCESS, -1, "EFI stub: ERROR: Failed to read rom->vendor\r\n", 1},
      {"device read", 2, EFI_SUCCESS, -1, "EFI stub: ERROR: Failed to read rom->devid\r\n", 1},
      {"location", 0, EFI_DEVICE_ERROR, -1, "", 1},
      {"allocation", 0, EFI_SUCCESS, 1,
       "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"
       "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Devices and handles go together, so that no lookup finds a device from the case before.
    devices.clear();
    handles.entries.clear();
    console.outputs.clear();
    fake_pci_device& bad = add_device(0x1111, 0x2222, rom_bytes(64, 9));
    add_device(0x3333, 0x4444, rom_bytes(32, 8));
    if (c.fail_from_read) {
      bad.read_status = EFI_DEVICE_ERROR;
      bad.fail_from_read = c.fail_from_read;
    }
    bad.location_status = c.location_status;
    // The first allocation is the handle buffer; every later one fails.
    firmware.fail_pool_after = c.fail_pool_after;
    option_roms_attach(&page);
    firmware.fail_pool_after = -1;
    // A failed location is skipped without a message, while the allocation case logs its message
    // twice, once per device, which shows that the loop carries on after a failure.
    EXPECT_EQ(log(), c.want_log);
    std::vector<std::vector<uint8_t>> nodes = chain_of(page);
    ASSERT_EQ(nodes.size(), c.want_nodes);
    if (c.want_nodes)
      EXPECT_EQ(nodes[0], rom_node(0x3333, 0x4444, 0, 0, 0, 0, rom_bytes(32, 8), 0));
    free_chain();
    // With the good node freed, anything left would be the handle buffer or a node begun for the
    // bad device.
    EXPECT_EQ(live_pool(), 0u);
  }
}

TEST_F(option_roms_test, a_failed_handle_lookup_adds_nothing) {
  add_device(0x1111, 0x2222, rom_bytes(64, 9));
  // The device has a valid ROM, so only the failed lookup can explain the empty chain, and that
  // failure is not logged.
  handles.locate_handle_buffer_failure = EFI_OUT_OF_RESOURCES;
  option_roms_attach(&page);
  EXPECT_EQ(page.setup_header.extra_data_head, 0u);
  EXPECT_EQ(live_pool(), 0u);
  EXPECT_EQ(log(), "");
}

}  // namespace
