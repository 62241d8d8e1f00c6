/*
 * Runs the setup and the use of the paging trampoline against simulated firmware and a simulated
 * CPU. Setup allocates two low pages and records their address in efi_state; the switch later
 * reads that address, CR4 and CR3 to decide whether the trampoline runs and with which top-level
 * table. The first fixture supplies the low memory and a CPU that reports LA57. The second builds
 * on it by running setup in its constructor, so its tests start with a prepared trampoline. Both
 * work on the global efi_state, which the first fixture clears before and after each test.
 */
#include "kernel/efi/paging-switch.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/decompressor/trampoline.h"
#include "platform/efi/status.h"
#include "test/unit/kernel/efi-boot-env.h"

namespace {

constexpr uint64_t CR4_LA57 = uint64_t{1} << 12;
constexpr uint64_t LOW_START = 0x1000;
constexpr uint64_t LOW_PAGES = 0x9e;

// Low memory, where the trampoline goes, is a buffer of the test.
class paging_switch_efi_test : public efi_boot_test {
 protected:
  // The 0xee fill differs from the expected 0x90 padding, so bytes that setup leaves unwritten
  // show up in the comparison.
  std::vector<uint8_t> low = std::vector<uint8_t>(LOW_PAGES * 0x1000, 0xee);

  paging_switch_efi_test() {
    efi_state = {};
    efi_state.system_table = &firmware.system_table;
    memory.add_region(EfiConventionalMemory, LOW_START, LOW_PAGES);
    physical.map(LOW_START, low.data(), low.size());
    cpu.cpuid_leaves[{0, 0}] = {0xd, 0, 0, 0};
    cpu.cpuid_leaves[{7, 0}] = {0, 0, 0x10000, 0};
  }
  ~paging_switch_efi_test() override { efi_state = {}; }
  // Valid for addresses from LOW_START up to 0x9f000; 0x3000, for example, becomes offset 0x2000
  // in the buffer.
  uint8_t* at(uint64_t address) { return low.data() + (address - LOW_START); }
};

TEST_F(paging_switch_efi_test, setup_copies_the_patched_template_below_4g) {
  ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
  memory.keep_live("the trampoline is the kernel proper's memory");
  uint64_t base = efi_state.la57_trampoline;
  ASSERT_NE(base, 0u);
  ASSERT_EQ(memory.page_calls.size(), 1u);
  // One page holds the code, and the page after it is scratch space for a top-level table.
  EXPECT_EQ(memory.page_calls[0].pages, 2u);
  EXPECT_EQ(memory.page_calls[0].memory_type, static_cast<efi_memory_type>(EfiLoaderData));
  EXPECT_GE(base, LOW_START);
  EXPECT_LE(base + 0x2000, LOW_START + LOW_PAGES * 0x1000);

  std::vector<uint8_t> want(paging_trampoline_template, paging_trampoline_template + PAGING_TRAMPOLINE_CODE_SIZE);
  // The template's four bytes at 0x60 must hold an absolute address, offset 0x1e in the copy, so
  // they depend on where the pages landed: a base of 0x2000 gives 0x201e.
  uint32_t target = 0x1e + static_cast<uint32_t>(base);
  std::memcpy(&want[0x60], &target, 4);
  want.resize(0x1000, 0x90);
  EXPECT_EQ(std::vector<uint8_t>(at(base), at(base) + 0x1000), want);
}

TEST_F(paging_switch_efi_test, setup_prepares_nothing_where_no_switch_can_be_needed) {
  struct nothing_case {
    const char* name;
    bool firmware_32bit;
    uint32_t highest_leaf;
    uint32_t leaf7_ecx;
  };
  // Each row breaks one condition and keeps the others. With highest leaf 6, leaf 7 still shows
  // bit 16, so the maximum has to be checked first; 0xfffeffff sets all bits but 16.
  const nothing_case cases[] = {
      {"32-bit firmware", true, 0xd, 0x10000},
      {"highest leaf 6", false, 6, 0x10000},
      {"no LA57", false, 0xd, 0xfffeffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    efi_state.firmware_is_32bit = c.firmware_32bit;
    cpu.cpuid_leaves[{0, 0}] = {c.highest_leaf, 0, 0, 0};
    cpu.cpuid_leaves[{7, 0}] = {0, 0, c.leaf7_ecx, 0};
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    EXPECT_EQ(efi_state.la57_trampoline, 0u);
    EXPECT_TRUE(memory.page_calls.empty());
  }
}

TEST_F(paging_switch_efi_test, setup_returns_the_allocation_failure) {
  memory.allocate_pages_answers = {EFI_OUT_OF_RESOURCES};
  EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi_state.la57_trampoline, 0u);
}

class paging_switch_run_test : public paging_switch_efi_test {
 protected:
  alignas(4096) uint64_t five_level_top[512] = {};
  alignas(4096) uint64_t host_four_level[512] = {};
  uint64_t base = 0;

  paging_switch_run_test() {
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    memory.keep_live("the trampoline is the kernel proper's memory");
    base = efi_state.la57_trampoline;
    // Entry 2 becomes 0x80000083, and no two entries are equal, so a short or shifted copy is
    // noticed.
    for (size_t i = 0; i < 512; i++)
      host_four_level[i] = i << 30 | 0x83;
  }
  static uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }
  std::vector<uint8_t> gdt_bytes() const {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(PAGING_SWITCH_GDT),
                                reinterpret_cast<const uint8_t*>(PAGING_SWITCH_GDT) + sizeof PAGING_SWITCH_GDT);
  }
};

TEST_F(paging_switch_run_test, four_to_five_levels_puts_a_fresh_top_over_the_firmware_table) {
  cpu.cr3 = 0x7654000 | 0x18;
  // Stale bytes in the scratch page would act as table entries, so the switch must clear the page
  // before it fills entry 0.
  std::memset(at(base + 0x1000), 0xab, 0x1000);
  switch_paging_via_trampoline();
  ASSERT_EQ(cpu.trampoline_runs.size(), 1u);
  EXPECT_EQ(cpu.trampoline_runs[0].code, base);
  EXPECT_EQ(cpu.trampoline_runs[0].table, base + 0x1000);
  std::vector<uint8_t> want(0x1000, 0);
  // CR3's flag bits 0x18 are dropped and the entry gets its own: 0x7654018 becomes 0x7654067.
  uint64_t entry = 0x7654000 | 0x67;
  std::memcpy(want.data(), &entry, 8);
  EXPECT_EQ(cpu.trampoline_runs[0].table_bytes, want);
  EXPECT_FALSE(cpu.trampoline_runs[0].interrupts_enabled);
  EXPECT_EQ(cpu.gdt, gdt_bytes());
  EXPECT_NE(cpu.cr4 & CR4_LA57, 0u);
}

TEST_F(paging_switch_run_test, five_to_four_levels_uses_the_table_below_entry_0) {
  struct down_case {
    const char* name;
    bool table_above_4g;
  };
  const down_case cases[] = {{"table below 4 GiB: used where it is", false},
                             {"table above 4 GiB: copied into the scratch page", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cpu.trampoline_runs.clear();
    cpu.cr4 = 0x20 | CR4_LA57;
    efi_state.stub_options.no5lvl = 1;
    uint64_t table = c.table_above_4g ? address_of(host_four_level) : 0x50000;
    // The copying case means something only if the host placed the array above 4 GiB, so this
    // checks it.
    ASSERT_TRUE(!c.table_above_4g || table >= 0x100000000) << "the host table lies below 4 GiB";
    five_level_top[0] = table | 0x8000000000000063;  // no-execute and flags are not address bits
    cpu.cr3 = address_of(five_level_top);
    switch_paging_via_trampoline();
    ASSERT_EQ(cpu.trampoline_runs.size(), 1u);
    EXPECT_EQ(cpu.trampoline_runs[0].table, c.table_above_4g ? base + 0x1000 : 0x50000);
    if (c.table_above_4g)
      EXPECT_EQ(std::memcmp(at(base + 0x1000), host_four_level, 0x1000), 0);
    EXPECT_EQ(cpu.cr4 & CR4_LA57, 0u);
  }
}

TEST_F(paging_switch_run_test, nothing_runs_when_the_depth_is_right_or_nothing_was_prepared) {
  struct stay_case {
    const char* name;
    bool five_in_force;
    bool no5lvl;
    bool prepared;
  };
  // The last row wants five levels and has four, but a trampoline address of 0 means nothing was
  // prepared.
  const stay_case cases[] = {
      {"five in force, five wanted", true, false, true},
      {"four in force, no5lvl", false, true, true},
      {"no trampoline", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cpu.cr4 = 0x20 | (c.five_in_force ? CR4_LA57 : 0);
    efi_state.stub_options.no5lvl = c.no5lvl;
    efi_state.la57_trampoline = c.prepared ? base : 0;
    switch_paging_via_trampoline();
    EXPECT_TRUE(cpu.trampoline_runs.empty());
    EXPECT_EQ(cpu.gdt_loads, 0);
  }
}

TEST(paging_switch_gdt, holds_null_32_bit_and_64_bit_code) {
  // A GDT limit is the size less one: three entries of 8 bytes give 0x17.
  EXPECT_EQ(sizeof PAGING_SWITCH_GDT - 1, 0x17u);
  // A selector divided by 8 is the entry's index, so 0x08 names entry 1.
  EXPECT_EQ(PAGING_SWITCH_GDT[0x08 / 8], 0x00cf9b000000ffffu);
  EXPECT_EQ(PAGING_SWITCH_GDT[0x10 / 8], 0x00af9b000000ffffu);
}

}  // namespace
