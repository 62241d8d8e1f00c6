// The e820 table from the final memory map: the type mapping, merging of adjacent ranges of one
// type, gaps, specific-purpose memory, the page's 128 entries and the extra-data node beyond them.

#include "kernel/efi/e820.h"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/efi/efi-globals.h"
#include "kernel/efi/stub-options.h"
#include "test/unit/kernel/efi-boot-env.h"

namespace {

constexpr uint64_t SP = EFI_MEMORY_SP | 0x8;

struct entry {
  uint64_t address;
  uint64_t size;
  uint32_t type;
  bool operator==(const entry&) const = default;
};
void PrintTo(const entry& e, std::ostream* os) {
  *os << std::hex << "{0x" << e.address << ", 0x" << e.size << ", 0x" << e.type << "}";
}

std::vector<entry> page_entries(const boot_param_page& page) {
  std::vector<entry> out;
  for (size_t i = 0; i < page.memory_range_count; i++)
    out.push_back({page.memory_ranges[i].address, page.memory_ranges[i].size, page.memory_ranges[i].type});
  return out;
}

class e820_test : public efi_boot_test {
 protected:
  boot_param_page page{};
};

struct conversion_case {
  const char* name;
  std::vector<efi_memory_descriptor> map;
  bool nosoftreserve;
  std::vector<entry> want;
};

TEST_F(e820_test, converts_and_merges_a_map) {
  const conversion_case cases[] = {
      {"adjacent RAM of several EFI types is one entry",
       {descriptor(EfiConventionalMemory, 0x0, 0x10), descriptor(EfiConventionalMemory, 0x10000, 0x10),
        descriptor(EfiBootServicesData, 0x20000, 0x10), descriptor(EfiLoaderCode, 0x30000, 1)},
       false,
       {{0x0, 0x31000, E820_TYPE_RAM}}},
      {"runtime data between them splits the entry",
       {descriptor(EfiConventionalMemory, 0x0, 0x10), descriptor(EfiRuntimeServicesData, 0x10000, 0x10),
        descriptor(EfiBootServicesData, 0x20000, 0x10)},
       false,
       {{0x0, 0x10000, E820_TYPE_RAM}, {0x10000, 0x10000, E820_TYPE_RESERVED}, {0x20000, 0x10000, E820_TYPE_RAM}}},
      {"a gap is never bridged",
       {descriptor(EfiConventionalMemory, 0x0, 0x10), descriptor(EfiConventionalMemory, 0x11000, 0x10)},
       false,
       {{0x0, 0x10000, E820_TYPE_RAM}, {0x11000, 0x10000, E820_TYPE_RAM}}},
      {"adjacent entries of other types stay apart",
       {descriptor(EfiACPIReclaimMemory, 0x100000, 1), descriptor(EfiACPIMemoryNVS, 0x101000, 1),
        descriptor(EfiACPIMemoryNVS, 0x102000, 2)},
       false,
       {{0x100000, 0x1000, E820_TYPE_ACPI}, {0x101000, 0x3000, E820_TYPE_NVS}}},
      {"specific-purpose RAM is soft-reserved, specific-purpose NVS stays NVS",
       {descriptor(EfiConventionalMemory, 0x0, 0x10), descriptor(EfiConventionalMemory, 0x10000, 0x10, SP),
        descriptor(EfiACPIMemoryNVS, 0x20000, 1, SP)},
       false,
       {{0x0, 0x10000, E820_TYPE_RAM}, {0x10000, 0x10000, E820_TYPE_SOFT_RESERVED}, {0x20000, 0x1000, E820_TYPE_NVS}}},
      {"with nosoftreserve specific-purpose RAM is plain RAM",
       {descriptor(EfiConventionalMemory, 0x0, 0x10), descriptor(EfiLoaderData, 0x10000, 0x10, SP)},
       true,
       {{0x0, 0x20000, E820_TYPE_RAM}}},
      {"a type above 15 gives no entry and leaves a gap",
       {descriptor(EfiConventionalMemory, 0x0, 1), descriptor(16, 0x1000, 1),
        descriptor(EfiConventionalMemory, 0x2000, 1)},
       false,
       {{0x0, 0x1000, E820_TYPE_RAM}, {0x2000, 0x1000, E820_TYPE_RAM}}},
      {"every EFI type has its e820 type",
       {descriptor(EfiReservedMemoryType, 0x00000, 1), descriptor(EfiLoaderCode, 0x10000, 1),
        descriptor(EfiLoaderData, 0x20000, 1), descriptor(EfiBootServicesCode, 0x30000, 1),
        descriptor(EfiBootServicesData, 0x40000, 1), descriptor(EfiRuntimeServicesCode, 0x50000, 1),
        descriptor(EfiRuntimeServicesData, 0x60000, 1), descriptor(EfiConventionalMemory, 0x70000, 1),
        descriptor(EfiUnusableMemory, 0x80000, 1), descriptor(EfiACPIReclaimMemory, 0x90000, 1),
        descriptor(EfiACPIMemoryNVS, 0xa0000, 1), descriptor(EfiMemoryMappedIO, 0xb0000, 1),
        descriptor(EfiMemoryMappedIOPortSpace, 0xc0000, 1), descriptor(EfiPalCode, 0xd0000, 1),
        descriptor(EfiPersistentMemory, 0xe0000, 1)},
       false,
       {{0x00000, 0x1000, 2},
        {0x10000, 0x1000, 1},
        {0x20000, 0x1000, 1},
        {0x30000, 0x1000, 1},
        {0x40000, 0x1000, 1},
        {0x50000, 0x1000, 2},
        {0x60000, 0x1000, 2},
        {0x70000, 0x1000, 1},
        {0x80000, 0x1000, 5},
        {0x90000, 0x1000, 3},
        {0xa0000, 0x1000, 4},
        {0xb0000, 0x1000, 2},
        {0xc0000, 0x1000, 2},
        {0xd0000, 0x1000, 2},
        {0xe0000, 0x1000, 7}}},
      {"an empty map gives an empty table", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page = {};
    efi_state.stub_options.nosoftreserve = c.nosoftreserve;
    memory_map_bytes map(c.map);
    EXPECT_EQ(e820_from_memory_map(map.view(), &page, nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(page_entries(page), c.want);
    EXPECT_EQ(page.extended_memory_kib, BOOT_PARAM_EXTENDED_MEMORY_KIB);
    EXPECT_EQ(page.setup_header.extra_data_head, 0u);
  }
}

TEST_F(e820_test, a_node_is_needed_beyond_96_descriptors) {
  EXPECT_EQ(e820_node_size_for(0), 0u);
  EXPECT_EQ(e820_node_size_for(96), 0u);
  EXPECT_EQ(e820_node_size_for(97), 36u);
  EXPECT_EQ(e820_node_size_for(200), 104u * 20 + 16);
}

// count descriptors of alternating types, so none merges.
std::vector<efi_memory_descriptor> unmergeable(size_t count) {
  std::vector<efi_memory_descriptor> map;
  for (size_t i = 0; i < count; i++)
    map.push_back(descriptor(i % 2 ? EfiACPIReclaimMemory : EfiConventionalMemory, i * 0x1000, 1));
  return map;
}

TEST_F(e820_test, entries_beyond_128_go_into_a_node_appended_to_the_chain) {
  // A node a loader left in the chain stays first.
  extra_data_node earlier{0, EXTRA_DATA_PCI_ROM, 0};
  page.setup_header.extra_data_head = reinterpret_cast<uintptr_t>(&earlier);
  std::vector<efi_memory_descriptor> descriptors = unmergeable(200);
  memory_map_bytes map(descriptors);
  uint64_t node_size = e820_node_size_for(200);
  std::vector<uint8_t> node_bytes(node_size, 0xa5);
  auto* node = reinterpret_cast<extra_data_node*>(node_bytes.data());

  ASSERT_EQ(e820_from_memory_map(map.view(), &page, node, node_size), EFI_SUCCESS);
  EXPECT_EQ(page.memory_range_count, 128);
  EXPECT_EQ(earlier.next, reinterpret_cast<uintptr_t>(node));
  EXPECT_EQ(node->next, 0u);
  EXPECT_EQ(node->type, EXTRA_DATA_MEMORY_RANGES);
  EXPECT_EQ(node->length, 72u * 20);
  const auto* extra = reinterpret_cast<const e820_entry*>(node_bytes.data() + sizeof(extra_data_node));
  for (size_t i = 0; i < 200; i++) {
    SCOPED_TRACE(i);
    // Copied out: the entries are packed, and the checks take references.
    e820_entry e = i < 128 ? page.memory_ranges[i] : extra[i - 128];
    uint64_t address = e.address;
    uint32_t type = e.type;
    EXPECT_EQ(address, i * 0x1000);
    EXPECT_EQ(type, i % 2 ? E820_TYPE_ACPI : E820_TYPE_RAM);
  }
}

TEST_F(e820_test, exactly_128_entries_need_no_node) {
  memory_map_bytes map(unmergeable(128));
  ASSERT_EQ(e820_from_memory_map(map.view(), &page, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(page.memory_range_count, 128);
  EXPECT_EQ(page.setup_header.extra_data_head, 0u);
}

TEST_F(e820_test, a_node_must_hold_every_descriptor_left_when_the_129th_entry_is_due) {
  // With 129 descriptors one is left at the 129th entry: 20 bytes after the header.
  memory_map_bytes map(unmergeable(129));
  std::vector<uint8_t> exact(sizeof(extra_data_node) + 20);
  EXPECT_EQ(e820_from_memory_map(map.view(), &page, reinterpret_cast<extra_data_node*>(exact.data()), exact.size()),
            EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<extra_data_node*>(exact.data())->length, 20u);
}

TEST_F(e820_test, refuses_what_it_cannot_hold_or_walk) {
  std::vector<uint8_t> small(sizeof(extra_data_node) + 19);
  struct refusal_case {
    const char* name;
    std::vector<efi_memory_descriptor> map;
    uint64_t stride;
    extra_data_node* node;
    uint64_t node_size;
    efi_status want;
  };
  const refusal_case cases[] = {
      {"129 entries without a node", unmergeable(129), 48, nullptr, 0, EFI_BUFFER_TOO_SMALL},
      {"a node one byte short", unmergeable(129), 48, reinterpret_cast<extra_data_node*>(small.data()), small.size(),
       EFI_BUFFER_TOO_SMALL},
      {"a range that wraps past 2^64",
       {descriptor(EfiConventionalMemory, ~uint64_t{0} - 0xfff, 2)},
       48,
       nullptr,
       0,
       EFI_INVALID_PARAMETER},
      {"a page count that overflows",
       {descriptor(EfiConventionalMemory, 0, uint64_t{1} << 53)},
       48,
       nullptr,
       0,
       EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page = {};
    memory_map_bytes map(c.map, c.stride);
    EXPECT_EQ(e820_from_memory_map(map.view(), &page, c.node, c.node_size), c.want);
  }
  // A descriptor size that holds no descriptor, 0 above all, is never divided by.
  std::vector<uint8_t> bytes(480);
  for (uint64_t size : {uint64_t{0}, uint64_t{39}})
    EXPECT_EQ(e820_from_memory_map({bytes.data(), bytes.size(), size}, &page, nullptr, 0), EFI_INVALID_PARAMETER);
}

TEST_F(e820_test, unaccepted_memory_that_cannot_be_accepted_halts) {
  memory_map_bytes map({descriptor(EfiUnacceptedMemoryType, 0x100000, 0x100)});
  EXPECT_EXIT(e820_from_memory_map(map.view(), &page, nullptr, 0), testing::ExitedWithCode(SIM_HALT_EXIT), "");
}

}  // namespace
