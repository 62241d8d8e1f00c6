// The table of unaccepted memory on the EFI road: made or adopted before the exit, filled by the
// e820 conversion after it, everything it cannot describe accepted at once.

#include "kernel/efi/unaccepted-memory.h"

#include <cstring>
#include <utility>
#include <vector>

#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/memory-acceptance.h"
#include "kernel/efi/e820.h"
#include "test/sim-cpu/tdx-module.h"
#include "test/unit/kernel/efi-boot-env.h"

namespace {

using runs = std::vector<std::pair<uint64_t, uint64_t>>;

// Runs the stub's table code inside a simulated trust domain, where module records the memory that
// was accepted at once and the global decompressor state tells which table is in use.
class unaccepted_memory : public efi_boot_test {
 protected:
  sim_tdx_module module;

  unaccepted_memory() {
    make_trust_domain(cpu);
    console.mirror_to_stderr = true;
  }

  // Lays out a memory map record the way the firmware reports one and passes it on. Descriptors
  // stand 48 bytes apart, more than the structure itself takes, so code that steps by sizeof
  // instead of descriptor_size reads the wrong fields. The record exists only for the duration of
  // this call.
  efi_status install(const std::vector<efi_memory_descriptor>& descriptors) {
    // 64-bit words give the record its alignment, and six of them make the 48 bytes of one
    // descriptor.
    std::vector<uint64_t> words(sizeof(memory_map_record) / 8 + descriptors.size() * 6, 0);
    auto* record = reinterpret_cast<memory_map_record*>(words.data());
    record->map_size = descriptors.size() * 48;
    record->descriptor_size = 48;
    record->buffer_size = record->map_size;
    for (size_t i = 0; i < descriptors.size(); i++)
      std::memcpy(memory_map_descriptors(record) + i * 48, &descriptors[i], sizeof(efi_memory_descriptor));
    return install_unaccepted_table(descriptors.size(), record);
  }
  unaccepted_memory_table* in_use() const { return decompressor_state.memory_acceptance.unaccepted_table_in_use; }
  // Needs a table in use, as the pointer is not checked. The table's size is in bytes, hence the
  // factor 8, and the loop ends when the search returns a number at or past the last bit.
  std::vector<uint64_t> set_bits() const {
    std::vector<uint64_t> bits;
    unaccepted_memory_table* t = in_use();
    for (uint64_t n = bitmap_next_set(t->bitmap, t->size * 8, 0); n < t->size * 8;
         n = bitmap_next_set(t->bitmap, t->size * 8, n + 1))
      bits.push_back(n);
    return bits;
  }
};

TEST_F(unaccepted_memory, a_map_without_unaccepted_memory_makes_no_table) {
  EXPECT_EQ(install({descriptor(EfiConventionalMemory, 0x100000, 0x100)}), EFI_SUCCESS);
  EXPECT_EQ(in_use(), nullptr);
  EXPECT_EQ(firmware.configuration_table(UNACCEPTED_MEMORY_TABLE_GUID), nullptr);
  EXPECT_EQ(live_pool(), 0u);
}

TEST_F(unaccepted_memory, the_table_covers_the_unaccepted_span_in_2_mib_units) {
  // The two unaccepted ranges come out of order with ordinary memory between them, which must not
  // pull the base down to 1 MiB. Each has 0x20000 pages of 4 KiB, or 512 MiB, so together they
  // span 4 GiB to 5 GiB: 512 units of 2 MiB, one bit each.
  ASSERT_EQ(install({descriptor(EfiUnacceptedMemoryType, 4 * GIB + 512 * MIB, 0x20000),
                     descriptor(EfiConventionalMemory, 0x100000, 0x100),
                     descriptor(EfiUnacceptedMemoryType, 4 * GIB, 0x20000)}),
            EFI_SUCCESS);
  auto* table = static_cast<unaccepted_memory_table*>(firmware.configuration_table(UNACCEPTED_MEMORY_TABLE_GUID));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(in_use(), table);
  EXPECT_EQ(firmware.pool_blocks.at(table), EfiACPIReclaimMemory);
  EXPECT_EQ(table->version, 1u);
  EXPECT_EQ(table->unit_size, 2 * MIB);
  EXPECT_EQ(table->phys_base, 4 * GIB);
  EXPECT_EQ(table->size, 64u);  // 1 GiB at 16 MiB a byte
  // Making the table marks nothing; the bits are set later, when the memory map is converted to
  // e820.
  EXPECT_TRUE(set_bits().empty());
  firmware.keep_live("the table is the kernel proper's");
}

TEST_F(unaccepted_memory, a_start_off_the_unit_rounds_the_base_down_and_the_bitmap_up) {
  // The range is 3 MiB to 4 MiB. Its base rounds down to 2 MiB, and the single unit still takes a
  // whole byte of bitmap.
  ASSERT_EQ(install({descriptor(EfiUnacceptedMemoryType, 3 * MIB, 0x100)}), EFI_SUCCESS);
  EXPECT_EQ(in_use()->phys_base, 2 * MIB);
  EXPECT_EQ(in_use()->size, 1u);
  firmware.keep_live("the table is the kernel proper's");
}

TEST_F(unaccepted_memory, failures_of_the_firmware_are_reported_and_free_the_pool) {
  struct failure_case {
    const char* name;
    int pool_after;
    efi_status install_status;
    efi_status want;
    const char* message;
  };
  // In the first case the allocation fails. In the second the block exists when the installation
  // is refused, so it has to be freed and must not stay in use.
  const failure_case cases[] = {
      {"no pool", 0, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n"},
      {"installation refused", -1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, log() would still hold the message of the case before.
    console.outputs.clear();
    firmware.fail_pool_after = c.pool_after;
    firmware.install_table_status = c.install_status;
    EXPECT_EQ(install({descriptor(EfiUnacceptedMemoryType, 4 * GIB, 0x1000)}), c.want);
    firmware.fail_pool_after = -1;
    EXPECT_EQ(log(), c.message);
    EXPECT_EQ(live_pool(), 0u);
    EXPECT_EQ(in_use(), nullptr);
  }
}

TEST_F(unaccepted_memory, a_firmware_table_is_adopted_when_it_can_be_read) {
  struct adoption_case {
    const char* name;
    uint32_t version, unit;
    uint64_t base, size;
    efi_status want;
    const char* message;
  };
  // The 3 MiB unit comes with base 0, a multiple of any unit, so only the unit itself can be the
  // reason for the refusal. In the last case 2^41 bytes hold 2^44 bits, and at 2 MiB each they
  // would cover 2^65 bytes.
  const adoption_case cases[] = {
      {"version 1", 1, 2 * MIB, 4 * GIB, 8, EFI_SUCCESS, ""},
      {"version 2", 2, 2 * MIB, 4 * GIB, 8, EFI_UNSUPPORTED,
       "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"},
      {"unit 0", 1, 0, 4 * GIB, 8, EFI_UNSUPPORTED, "EFI stub: ERROR: Unusable unaccepted memory table\r\n"},
      {"unit of 3 MiB", 1, 3 * MIB, 0, 8, EFI_UNSUPPORTED, "EFI stub: ERROR: Unusable unaccepted memory table\r\n"},
      {"base off the unit", 1, 2 * MIB, 4 * GIB + MIB, 8, EFI_UNSUPPORTED,
       "EFI stub: ERROR: Unusable unaccepted memory table\r\n"},
      {"coverage past 2^64", 1, 2 * MIB, 0, uint64_t{1} << 41, EFI_UNSUPPORTED,
       "EFI stub: ERROR: Unusable unaccepted memory table\r\n"},
  };
  for (const adoption_case& c : cases) {
    SCOPED_TRACE(c.name);
    console.outputs.clear();
    // The first case adopts its table, and a stale pointer to it would spoil the checks of the
    // later ones.
    decompressor_state.memory_acceptance = {};
    firmware.tables.entries.clear();
    // Just a header, with no bitmap behind it: adoption has to judge by the fields and leave the
    // bitmap alone.
    unaccepted_memory_table table{c.version, c.unit, c.base, c.size};
    firmware.tables.add(UNACCEPTED_MEMORY_TABLE_GUID, &table);
    EXPECT_EQ(install({descriptor(EfiUnacceptedMemoryType, 4 * GIB, 0x1000)}), c.want);
    EXPECT_EQ(log(), c.message);
    // An adopted table is used where it lies, so the address must be the same and no pool is
    // taken.
    EXPECT_EQ(in_use(), c.want == EFI_SUCCESS ? &table : nullptr);
    EXPECT_EQ(live_pool(), 0u);
  }
  decompressor_state.memory_acceptance = {};
}

TEST_F(unaccepted_memory, ranges_are_marked_in_whole_units_and_the_rest_accepted_now) {
  struct range_case {
    const char* name;
    uint64_t start, end;
    std::vector<uint64_t> bits;
    runs accepted;
  };
  // The table covers [4 GiB, 4 GiB + 64 MiB): 4 bytes of bitmap.
  constexpr uint64_t B = 4 * GIB;
  // A unit is marked only if it lies whole inside both the range and the coverage. From 1 MiB to 6
  // MiB, units 1 and 2 cover 2 MiB to 6 MiB and the first 1 MiB is accepted now. A range under two
  // units is accepted entirely, even where it contains a whole unit, as in the 3.5 MiB case.
  // Coverage ends at 32 units, or 64 MiB, so from 60 MiB to 72 MiB units 30 and 31 are marked and
  // the last 8 MiB accepted.
  const range_case cases[] = {
      {"5 MiB from 1 MiB above a unit", B + 1 * MIB, B + 6 * MIB, {1, 2}, {{B + MIB, B + 2 * MIB}}},
      {"3.5 MiB, under two units", B, B + 3 * MIB + 512 * 1024, {}, {{B, B + 3 * MIB + 512 * 1024}}},
      {"ending off a unit", B, B + 5 * MIB, {0, 1}, {{B + 4 * MIB, B + 5 * MIB}}},
      {"below the base", B - 4 * MIB, B + 4 * MIB, {0, 1}, {{B - 4 * MIB, B}}},
      {"wholly below the base", B - 8 * MIB, B - 2 * MIB, {}, {{B - 8 * MIB, B - 2 * MIB}}},
      {"past the coverage", B + 60 * MIB, B + 72 * MIB, {30, 31}, {{B + 64 * MIB, B + 72 * MIB}}},
      {"wholly past the coverage", B + 80 * MIB, B + 90 * MIB, {}, {{B + 80 * MIB, B + 90 * MIB}}},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.name);
    unaccepted_memory_table table_header{1, 2 * MIB, B, 4};
    // The bitmap follows the header directly, so both are built in one buffer, with the 4 bitmap
    // bytes cleared.
    std::vector<uint8_t> bytes(sizeof table_header + 4, 0);
    std::memcpy(bytes.data(), &table_header, sizeof table_header);
    decompressor_state.memory_acceptance.unaccepted_table_in_use =
        reinterpret_cast<unaccepted_memory_table*>(bytes.data());
    module.accepted_pages.clear();
    note_unaccepted_range(c.start, c.end);
    EXPECT_EQ(set_bits(), c.bits);
    EXPECT_EQ(module.accepted_runs(), c.accepted);
    // The buffer ends with this pass of the loop, so the global pointer to it is dropped first.
    decompressor_state.memory_acceptance.unaccepted_table_in_use = nullptr;
  }
}

TEST_F(unaccepted_memory, without_a_table_the_e820_conversion_accepts_the_range_at_once) {
  boot_param_page page{};
  // 0x300 pages from 1 MiB are 3 MiB, so the range to accept ends at 0x400000.
  memory_map_bytes map(
      {descriptor(EfiConventionalMemory, 0, 0x9f), descriptor(EfiUnacceptedMemoryType, 0x100000, 0x300)});
  ASSERT_EQ(e820_from_memory_map(map.view(), &page, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(module.accepted_runs(), (runs{{0x100000, 0x400000}}));
  ASSERT_EQ(page.memory_range_count, 2u);
  // Once accepted, the range is listed as ordinary RAM.
  EXPECT_EQ(page.memory_ranges[1].type, E820_TYPE_RAM);
}

TEST_F(unaccepted_memory, the_map_made_into_a_table_is_filled_by_the_e820_conversion) {
  std::vector<efi_memory_descriptor> descriptors = {descriptor(EfiConventionalMemory, 0, 0x9f),
                                                    descriptor(EfiUnacceptedMemoryType, 4 * GIB, 0x600)};  // 6 MiB
  ASSERT_EQ(install(descriptors), EFI_SUCCESS);
  boot_param_page page{};
  // The conversion gets the same descriptors the table was sized from, so the range lies within
  // its coverage.
  memory_map_bytes map(descriptors);
  ASSERT_EQ(e820_from_memory_map(map.view(), &page, nullptr, 0), EFI_SUCCESS);
  // 6 MiB from the table's base are exactly three units.
  EXPECT_EQ(set_bits(), (std::vector<uint64_t>{0, 1, 2}));
  // Both ends fall on unit boundaries, so there is no edge to accept now and the module is not
  // called at all.
  EXPECT_TRUE(module.calls.empty());
  firmware.keep_live("the table is the kernel proper's");
}

}  // namespace
