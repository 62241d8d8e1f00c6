// Leaving boot services: the final map installed and handed over, the one retry for a stale map
// key, the firmware facts, the e820 table with its node, PCI bus masters, and the rule that from
// the first ExitBootServices call on a failure halts without another firmware call.

#include "kernel/efi/exit-boot.h"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/decompressor/memory-acceptance.h"
#include "kernel/efi/e820.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/stub-options.h"
#include "kernel/efi/unaccepted-memory.h"
#include "platform/efi/protocol/pci-io.h"
#include "test/unit/kernel/efi-boot-env.h"

namespace {

int callback_calls = 0;
int callback_fails_at = 0;  // the call that fails, 0 for none
std::vector<uint64_t> callback_map_sizes;

efi_status counting_callback(memory_map_record* map, exit_boot_context* context) {
  callback_calls++;
  callback_map_sizes.push_back(map->map_size);
  if (callback_calls == callback_fails_at)
    return EFI_ABORTED;
  return fill_handoff_on_exit(map, context);
}

class exit_boot_test : public efi_boot_test {
 protected:
  boot_param_page page{};
  exit_boot_context context{&page, &handoff};
  efi_handoff_info handoff{};
  efi_handle image = reinterpret_cast<efi_handle>(0x1000);

  exit_boot_test() {
    callback_calls = 0;
    callback_fails_at = 0;
    callback_map_sizes.clear();
    console.mirror_to_stderr = true;
    memory.add_region(EfiConventionalMemory, 0, 0x9f);
    memory.add_region(EfiReservedMemoryType, 0x9f000, 0x61);
    memory.add_region(EfiConventionalMemory, 0x100000, 0x7ff00);
    memory.add_region(EfiACPIMemoryNVS, 0x80000000, 0x10);
  }

  memory_map_record* leave() {
    memory_map_record* map = nullptr;
    EXPECT_EQ(leave_boot_services(image, &context, counting_callback, &map), EFI_SUCCESS);
    return map;
  }
};

TEST_F(exit_boot_test, leaves_with_the_final_map_installed_and_described) {
  memory_map_record* map = leave();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(firmware.boot_services_state, 2);
  EXPECT_EQ(callback_calls, 1);
  ASSERT_EQ(memory.exit_calls.size(), 1u);
  EXPECT_EQ(memory.exit_calls[0].image, image);
  EXPECT_EQ(memory.exit_calls[0].key, map->map_key);
  EXPECT_EQ(firmware.configuration_table(BOOT_MEMORY_MAP_TABLE_GUID), map);
  EXPECT_EQ(firmware.pool_blocks.at(map), EfiACPIReclaimMemory);

  EXPECT_EQ(handoff.loader_signature, EFI_LOADER_SIGNATURE_64);
  uint64_t table = reinterpret_cast<uintptr_t>(&firmware.system_table);
  EXPECT_EQ(handoff.system_table_address, static_cast<uint32_t>(table));
  EXPECT_EQ(handoff.system_table_address_high, static_cast<uint32_t>(table >> 32));
  uint64_t descriptors = reinterpret_cast<uintptr_t>(memory_map_descriptors(map));
  EXPECT_EQ(handoff.memory_map_address, static_cast<uint32_t>(descriptors));
  EXPECT_EQ(handoff.memory_map_address_high, static_cast<uint32_t>(descriptors >> 32));
  EXPECT_EQ(handoff.memory_map_size, 4u * 48);
  EXPECT_EQ(handoff.memory_descriptor_size, 48u);
  EXPECT_EQ(handoff.memory_descriptor_version, 1u);
  firmware.keep_live("the final memory map and its e820 node are the kernel's");
}

TEST_F(exit_boot_test, a_stale_key_gets_one_more_map_callback_and_call) {
  memory.stale_key_exits = 1;
  memory_map_record* map = leave();
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(memory.exit_calls.size(), 2u);
  EXPECT_EQ(memory.exit_calls[0].status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(memory.exit_calls[1].status, EFI_SUCCESS);
  EXPECT_NE(memory.exit_calls[0].key, memory.exit_calls[1].key);
  EXPECT_EQ(memory.exit_calls[1].key, map->map_key);
  // The map grew by the descriptor that made the key stale, and the facts follow it.
  EXPECT_EQ(callback_map_sizes, (std::vector<uint64_t>{4 * 48, 5 * 48}));
  EXPECT_EQ(handoff.memory_map_size, 5u * 48);
  EXPECT_EQ(map->map_size, 5u * 48);
  firmware.keep_live("the final memory map and its e820 node are the kernel's");
}

TEST_F(exit_boot_test, a_callback_failure_before_the_exit_removes_the_map) {
  callback_fails_at = 1;
  memory_map_record* map = reinterpret_cast<memory_map_record*>(0x1234);
  EXPECT_EQ(leave_boot_services(image, &context, counting_callback, &map), EFI_ABORTED);
  EXPECT_EQ(map, reinterpret_cast<memory_map_record*>(0x1234));
  EXPECT_TRUE(memory.exit_calls.empty());
  EXPECT_EQ(firmware.configuration_table(BOOT_MEMORY_MAP_TABLE_GUID), nullptr);
  EXPECT_EQ(live_pool(), 0u);
}

TEST_F(exit_boot_test, a_map_that_cannot_be_taken_is_returned_before_the_exit) {
  memory.get_memory_map_answers = {EFI_DEVICE_ERROR};
  memory_map_record* map = nullptr;
  EXPECT_EQ(leave_boot_services(image, &context, counting_callback, &map), EFI_LOAD_ERROR);
  EXPECT_TRUE(memory.exit_calls.empty());
  EXPECT_EQ(firmware.boot_services_state, 0);
}

// Every failure from the first ExitBootServices call on: the process must end in the simulated
// CPU's halt (SIM_HALT_EXIT), not in a firmware service (FAKE_FIRMWARE_AFTER_EXIT for every
// service and the console once boot services are ending, FAKE_IMAGE_EXIT for Exit).
TEST_F(exit_boot_test, after_the_first_exit_call_failures_halt_without_the_firmware) {
  struct halt_case {
    const char* name;
    int stale_exits;
    std::vector<efi_status> exit_answers;
    std::vector<efi_status> map_answers;
    int fail_callback_at;
  };
  const halt_case cases[] = {
      {"the key is stale twice", 2, {}, {}, 0},
      {"the first call fails otherwise", 0, {EFI_DEVICE_ERROR}, {}, 0},
      {"the second call fails", 0, {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}, {}, 0},
      {"the map cannot be taken again", 1, {}, {EFI_SUCCESS, EFI_SUCCESS, EFI_BUFFER_TOO_SMALL}, 0},
      {"the callback fails on the retry", 1, {}, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory.stale_key_exits = c.stale_exits;
    memory.exit_boot_services_answers.assign(c.exit_answers.begin(), c.exit_answers.end());
    memory.get_memory_map_answers.assign(c.map_answers.begin(), c.map_answers.end());
    callback_fails_at = c.fail_callback_at;
    EXPECT_EXIT(
        {
          memory_map_record* map = nullptr;
          leave_boot_services(image, &context, counting_callback, &map);
          std::fprintf(stderr, "returned\n");
          std::_Exit(0);  // a failure that came back, when it should have halted
        },
        testing::ExitedWithCode(SIM_HALT_EXIT), "^$");
  }
}

// Maps of alternating types, so nothing merges.
void add_unmergeable(fake_kernel_memory& memory, size_t count) {
  memory.map.clear();
  for (size_t i = 0; i < count; i++)
    memory.add_region(i % 2 ? EfiACPIReclaimMemory : EfiConventionalMemory, 0x100000 + i * 0x1000, 1);
}

TEST_F(exit_boot_test, exit_boot_fills_the_e820_table_and_its_node) {
  add_unmergeable(memory, 140);
  ASSERT_EQ(exit_boot(image, &page), EFI_SUCCESS);
  EXPECT_EQ(firmware.boot_services_state, 2);
  EXPECT_EQ(page.efi_handoff.loader_signature, EFI_LOADER_SIGNATURE_64);
  EXPECT_EQ(page.extended_memory_kib, BOOT_PARAM_EXTENDED_MEMORY_KIB);
  EXPECT_EQ(page.memory_range_count, 128);
  ASSERT_NE(page.setup_header.extra_data_head, 0u);
  const auto* node = reinterpret_cast<const extra_data_node*>(page.setup_header.extra_data_head);
  EXPECT_EQ(node->type, EXTRA_DATA_MEMORY_RANGES);
  EXPECT_EQ(node->length, 12u * 20);
  EXPECT_EQ(node->next, 0u);
  const auto* extra = reinterpret_cast<const e820_entry*>(node + 1);
  uint64_t last_address = extra[11].address;  // copied out of the packed entry
  EXPECT_EQ(last_address, 0x100000u + 139 * 0x1000);
  // The node and the final map now belong to the kernel proper: the only live pool blocks.
  EXPECT_EQ(live_pool(), 2u);
  EXPECT_EQ(firmware.pool_blocks.count(const_cast<extra_data_node*>(node)), 1u);
  firmware.keep_live("the final memory map and its e820 node are the kernel's");
}

TEST_F(exit_boot_test, a_short_map_needs_no_node) {
  ASSERT_EQ(exit_boot(image, &page), EFI_SUCCESS);
  EXPECT_EQ(page.setup_header.extra_data_head, 0u);
  EXPECT_EQ(page.memory_range_count, 4);
  e820_entry ram = page.memory_ranges[2];  // copied out of the packed table
  uint64_t address = ram.address;
  uint64_t size = ram.size;
  EXPECT_EQ(address, 0x100000u);
  EXPECT_EQ(size, 0x7ff00000u);
  EXPECT_EQ(live_pool(), 1u);
  firmware.keep_live("the final memory map and its e820 node are the kernel's");
}

TEST_F(exit_boot_test, failures_before_the_exit_free_and_return) {
  struct failure_case {
    const char* name;
    size_t descriptors;
    std::vector<efi_status> map_answers;
    int pool_after;
    bool unaccepted;
    efi_status want;
    const char* message;
  };
  const failure_case cases[] = {
      {"no map", 4, {EFI_DEVICE_ERROR}, -1, false, EFI_LOAD_ERROR, ""},
      {"no pool for the node", 100, {}, 1, false, EFI_OUT_OF_RESOURCES, ""},
      {"a firmware table of unaccepted memory of another version",
       4,
       {},
       -1,
       true,
       EFI_UNSUPPORTED,
       "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_unmergeable(memory, c.descriptors);
    unaccepted_memory_table version_2{2, UNACCEPTED_UNIT_SIZE, 0, 0};
    if (c.unaccepted) {
      memory.add_region(EfiUnacceptedMemoryType, 0x100000000, 0x1000);
      firmware.tables.add(UNACCEPTED_MEMORY_TABLE_GUID, &version_2);
    }
    memory.get_memory_map_answers.assign(c.map_answers.begin(), c.map_answers.end());
    firmware.fail_pool_after = c.pool_after;
    console.outputs.clear();
    EXPECT_EQ(exit_boot(image, &page), c.want);
    firmware.fail_pool_after = -1;
    EXPECT_EQ(log(), c.message);
    EXPECT_TRUE(memory.exit_calls.empty());
    EXPECT_EQ(live_pool(), 0u);
  }
}

TEST_F(exit_boot_test, the_handoff_records_the_firmware_width_and_refuses_what_does_not_fit) {
  memory_map_record map{};
  map.map_size = 96;
  map.descriptor_size = 48;
  efi_state.firmware_is_32bit = 1;
  EXPECT_EQ(fill_handoff_on_exit(&map, &context), EFI_SUCCESS);
  EXPECT_EQ(handoff.loader_signature, EFI_LOADER_SIGNATURE_32);
  map.map_size = uint64_t{1} << 32;
  EXPECT_EQ(fill_handoff_on_exit(&map, &context), EFI_BUFFER_TOO_SMALL);
}

// A PCI function: its location and a 256-byte configuration space.
struct fake_pci_function {
  efi_pci_io_protocol proto{};  // first: the protocol pointer is the function's address
  size_t bus;
  uint8_t config[256]{};
  efi_status write_status = EFI_SUCCESS;

  fake_pci_function(size_t bus_number, uint16_t class_word, uint16_t command) : bus(bus_number) {
    std::memcpy(config + 0x0a, &class_word, 2);
    std::memcpy(config + 0x04, &command, 2);
    proto.Pci.Read = read;
    proto.Pci.Write = write;
    proto.GetLocation = location;
  }
  uint16_t command() const {
    uint16_t value;
    std::memcpy(&value, config + 0x04, 2);
    return value;
  }
  static efi_status EFIAPI read(efi_pci_io_protocol* self, efi_pci_io_protocol_width, uint32_t offset, size_t,
                                void* buffer) {
    std::memcpy(buffer, reinterpret_cast<fake_pci_function*>(self)->config + offset, 2);
    return EFI_SUCCESS;
  }
  static efi_status EFIAPI write(efi_pci_io_protocol* self, efi_pci_io_protocol_width, uint32_t offset, size_t,
                                 void* buffer) {
    auto* f = reinterpret_cast<fake_pci_function*>(self);
    if (f->write_status == EFI_SUCCESS)
      std::memcpy(f->config + offset, buffer, 2);
    return f->write_status;
  }
  static efi_status EFIAPI location(efi_pci_io_protocol* self, size_t* segment, size_t* bus, size_t* device,
                                    size_t* function) {
    *segment = 0;
    *bus = reinterpret_cast<fake_pci_function*>(self)->bus;
    *device = 0;
    *function = 0;
    return EFI_SUCCESS;
  }
};

std::vector<efi_handle> disconnected;
efi_status EFIAPI record_disconnect(efi_handle controller, efi_handle, efi_handle) {
  disconnected.push_back(controller);
  return EFI_SUCCESS;
}

TEST_F(exit_boot_test, bus_masters_are_left_alone_unless_asked) {
  fake_pci_function disk(1, 0x0106, 0x0006);
  fake_pci_function bridge(0, 0x0604, 0x0007);
  handles.add(EFI_PCI_IO_PROTOCOL_GUID, &disk.proto);
  handles.add(EFI_PCI_IO_PROTOCOL_GUID, &bridge.proto);
  firmware.boot_services.DisconnectController = record_disconnect;
  disconnected.clear();
  leave();
  EXPECT_TRUE(disconnected.empty());
  EXPECT_EQ(bridge.command(), 0x0007);
  firmware.keep_live("the final memory map and its e820 node are the kernel's");
}

TEST_F(exit_boot_test, disabling_bus_masters_spares_bus_0_and_the_display) {
  fake_pci_function root_device(0, 0x0200, 0x0006);
  fake_pci_function display(1, 0x0300, 0x0006);
  fake_pci_function disk(1, 0x0106, 0x0006);
  fake_pci_function bridge(0, 0x0604, 0x0007);
  fake_pci_function stubborn_bridge(0, 0x0604, 0x0004);
  stubborn_bridge.write_status = EFI_DEVICE_ERROR;
  handles.add(EFI_PCI_IO_PROTOCOL_GUID, &root_device.proto);
  handles.add(EFI_PCI_IO_PROTOCOL_GUID, &display.proto);
  efi_handle disk_handle = handles.add(EFI_PCI_IO_PROTOCOL_GUID, &disk.proto);
  handles.add(EFI_PCI_IO_PROTOCOL_GUID, &bridge.proto);
  handles.add(EFI_PCI_IO_PROTOCOL_GUID, &stubborn_bridge.proto);
  firmware.boot_services.DisconnectController = record_disconnect;
  disconnected.clear();

  efi_state.stub_options.disable_early_pci_dma = 1;
  leave();
  EXPECT_EQ(disconnected, std::vector<efi_handle>{disk_handle});
  EXPECT_EQ(bridge.command(), 0x0003);
  EXPECT_EQ(stubborn_bridge.command(), 0x0004);
  EXPECT_EQ(disk.command(), 0x0006);
  EXPECT_EQ(log(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  EXPECT_EQ(firmware.boot_services_state, 2);
  firmware.keep_live("the final memory map and its e820 node are the kernel's");
}

TEST_F(exit_boot_test, no_pci_handles_is_an_error_message_not_a_failure) {
  efi_state.stub_options.disable_early_pci_dma = 1;
  leave();
  EXPECT_EQ(log(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
  firmware.keep_live("the final memory map and its e820 node are the kernel's");
}

}  // namespace
