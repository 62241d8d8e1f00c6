// The memory map record: room for growth, the descriptor-size checks, the ACPI-reclaim copy
// installed as a configuration table, and what every failure gives back.

#include "kernel/efi/memory-map.h"

#include <gtest/gtest.h>

#include <vector>

#include "test/unit/kernel/efi-boot-env.h"

namespace {

constexpr uint64_t SP_WB = EFI_MEMORY_SP | EFI_MEMORY_WB;

class memory_map_test : public efi_boot_test {
 protected:
  memory_map_test() {
    memory.add_region(EfiConventionalMemory, 0, 0x9f);
    memory.add_region(EfiReservedMemoryType, 0x9f000, 0x61);
    memory.add_region(EfiConventionalMemory, 0x100000, 0x7f00);
  }
};

TEST_F(memory_map_test, fetches_the_map_with_room_for_32_more_descriptors) {
  memory.descriptor_stride = 56;
  memory_map_owner owner;
  ASSERT_EQ(fetch_memory_map(false, &owner), EFI_SUCCESS);
  const memory_map_record* map = owner.get();
  EXPECT_EQ(map->map_size, 3u * 56);
  EXPECT_EQ(map->descriptor_size, 56u);
  EXPECT_EQ(map->descriptor_version, 1u);
  EXPECT_EQ(map->map_key, memory.map_key);
  EXPECT_EQ(map->buffer_size, 3u * 56 + 32 * 56);
  EXPECT_EQ(firmware.pool_blocks.at(owner.get()), EfiLoaderData);
  memory_map_view view = memory_map_view_of(map);
  ASSERT_EQ(view.count(), 3u);
  EXPECT_EQ(view.at(2).PhysicalStart, 0x100000u);
  EXPECT_EQ(view.at(2).NumberOfPages, 0x7f00u);
  EXPECT_EQ(firmware.configuration_table(BOOT_MEMORY_MAP_TABLE_GUID), nullptr);
  owner.reset();
  EXPECT_EQ(live_pool(), 0u);
}

TEST_F(memory_map_test, the_installed_map_is_acpi_reclaim_memory_and_a_configuration_table) {
  memory_map_owner map;
  ASSERT_EQ(fetch_memory_map(true, &map), EFI_SUCCESS);
  EXPECT_EQ(firmware.pool_blocks.at(map.get()), EfiACPIReclaimMemory);
  EXPECT_EQ(firmware.configuration_table(BOOT_MEMORY_MAP_TABLE_GUID), map.get());
  // Its release takes the table away before the block goes.
  map.reset();
  EXPECT_EQ(firmware.configuration_table(BOOT_MEMORY_MAP_TABLE_GUID), nullptr);
  EXPECT_EQ(live_pool(), 0u);
}

TEST_F(memory_map_test, failures_free_what_was_made) {
  struct failure_case {
    const char* name;
    std::vector<efi_status> map_answers;
    std::optional<uint64_t> reported_size;
    bool install;
    int pool_failures_after;
    efi_status install_status;
    efi_status want;
    int map_calls;
  };
  const failure_case cases[] = {
      {"a size query that does not ask for room", {EFI_DEVICE_ERROR}, {}, false, -1, EFI_SUCCESS, EFI_LOAD_ERROR, 1},
      {"descriptor size 0", {}, 0, false, -1, EFI_SUCCESS, EFI_LOAD_ERROR, 1},
      {"a descriptor size too small for a descriptor", {}, 24, true, -1, EFI_SUCCESS, EFI_LOAD_ERROR, 1},
      {"no pool", {}, {}, false, 0, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, 1},
      {"the table cannot be installed", {}, {}, true, -1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 1},
      {"the second call fails", {EFI_SUCCESS, EFI_DEVICE_ERROR}, {}, true, -1, EFI_SUCCESS, EFI_DEVICE_ERROR, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory.get_memory_map_answers.assign(c.map_answers.begin(), c.map_answers.end());
    memory.reported_descriptor_size = c.reported_size;
    memory.get_memory_map_calls = 0;
    firmware.install_table_status = c.install_status;
    // The owner already holds a map: a failure leaves it as it was.
    void* earlier = nullptr;
    ASSERT_EQ(firmware.boot_services.AllocatePool(EfiLoaderData, sizeof(memory_map_record), &earlier), EFI_SUCCESS);
    memory_map_owner map{static_cast<memory_map_record*>(earlier)};
    firmware.fail_pool_after = c.pool_failures_after;
    EXPECT_EQ(fetch_memory_map(c.install, &map), c.want);
    firmware.fail_pool_after = -1;
    EXPECT_EQ(map.get(), earlier);
    EXPECT_EQ(memory.get_memory_map_calls, c.map_calls);
    EXPECT_EQ(live_pool(), 1u);
    map.reset();
    firmware.install_table_status = EFI_SUCCESS;
    EXPECT_EQ(firmware.configuration_table(BOOT_MEMORY_MAP_TABLE_GUID), nullptr);
  }
}

// The view reads each descriptor out of exactly the map's bytes, at a stride that keeps none
// aligned; a trailing part of a descriptor is no descriptor, and nothing past the map is read.
TEST(memory_map_view, reads_descriptors_at_any_stride_inside_the_map) {
  for (uint64_t stride : {uint64_t{40}, uint64_t{41}, uint64_t{48}}) {
    SCOPED_TRACE(stride);
    memory_map_bytes map({descriptor(EfiLoaderData, 0x1000, 2, 0xf), descriptor(EfiACPIMemoryNVS, 0x9000, 3, SP_WB)},
                         stride);
    // Cut into the last descriptor: an exact copy, so a read past it would be seen.
    std::vector<uint8_t> cut(map.bytes.begin(), map.bytes.end() - 1);
    memory_map_view whole = map.view();
    memory_map_view partial{cut.data(), cut.size(), stride};
    ASSERT_EQ(whole.count(), 2u);
    EXPECT_EQ(partial.count(), 1u);
    efi_memory_descriptor d = whole.at(1);
    EXPECT_EQ(d.Type, EfiACPIMemoryNVS);
    EXPECT_EQ(d.PhysicalStart, 0x9000u);
    EXPECT_EQ(d.NumberOfPages, 3u);
    EXPECT_EQ(d.Attribute, SP_WB);
    EXPECT_EQ(partial.at(0).PhysicalStart, 0x1000u);
    EXPECT_EQ(partial.at(0).Attribute, 0xfu);
    efi_memory_descriptor past = partial.at(1);
    EXPECT_EQ(past.Type, 0u);
    EXPECT_EQ(past.PhysicalStart, 0u);
    EXPECT_EQ(past.NumberOfPages, 0u);
  }
}

}  // namespace
