/*
 * Tests the switch between four and five paging levels, which runs through a trampoline in low
 * memory: the bytes of the code template, the choice of its address, and the whole switch on a
 * simulated CPU. The address takes two steps: trampoline_upper_bound() finds a ceiling, and
 * trampoline_location() picks two pages under it from the e820 entries. switch_paging_levels()
 * puts a top table in the first page and the code in the second, runs the code and restores what
 * was there. The fixtures build on each other, the first supplying low memory and initial globals,
 * the second page tables and CPUID leaves.
 */
#include "kernel/decompressor/trampoline.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/decompressor/decompressor-state.h"
#include "test/unit/kernel/kernel-test-env.h"
#include "tools/binary-file.h"
#include "tools/elf-file.h"

namespace {

// Bit 12 of CR4 selects five-level paging. The CPU refuses to change it while long mode is active,
// which is why the template drops to 32-bit code and turns paging off around the change.
constexpr uint64_t CR4_LA57 = uint64_t{1} << 12;

// The template's code, instruction by instruction.
constexpr uint8_t TEMPLATE_CODE[PAGING_TRAMPOLINE_CODE_SIZE] = {
    0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x55, 0x53,  // push r15, r14, r13, r12, rbp, rbx
    0xfa,                                                        // cli
    0x48, 0x89, 0xe3,                                            // mov %rsp, %rbx
    0x48, 0xc1, 0xeb, 0x20,                                      // shr $32, %rbx
    0x6a, 0x08,                                                  // push $0x08
    0x48, 0x8d, 0x05, 0x17, 0x00, 0x00, 0x00,                    // lea 0x32(%rip-relative), %rax
    0x50,                                                        // push %rax
    0x48, 0xcb,                                                  // lretq into 32-bit code
    // 0x1e: back in 64-bit mode
    0x89, 0xe4,                                                  // mov %esp, %esp
    0x48, 0xc1, 0xe3, 0x20,                                      // shl $32, %rbx
    0x48, 0x09, 0xdc,                                            // or %rbx, %rsp
    0x5b, 0x5d, 0x41, 0x5c, 0x41, 0x5d, 0x41, 0x5e, 0x41, 0x5f,  // pop rbx, rbp, r12, r13, r14, r15
    0xc3,                                                        // ret
    // 0x32: 32-bit
    0x0f, 0x20, 0xc6,                          // mov %cr0, %esi
    0x0f, 0xba, 0xf6, 0x1f,                    // btr $31, %esi
    0x0f, 0x22, 0xc6,                          // mov %esi, %cr0: paging off
    0x0f, 0x22, 0xdf,                          // mov %edi, %cr3
    0xb9, 0x80, 0x00, 0x00, 0xc0,              // mov $0xc0000080, %ecx (EFER)
    0x0f, 0x32,                                // rdmsr
    0x0f, 0xba, 0xe8, 0x08,                    // bts $8, %eax (LME)
    0x72, 0x02,                                // jc over the write
    0x0f, 0x30,                                // wrmsr
    0x0f, 0x20, 0xe0,                          // mov %cr4, %eax
    0x0f, 0xba, 0xf8, 0x0c,                    // btc $12, %eax (LA57)
    0x0f, 0x22, 0xe0,                          // mov %eax, %cr4
    0x0f, 0xba, 0xee, 0x1f,                    // bts $31, %esi
    0x0f, 0x22, 0xc6,                          // mov %esi, %cr0: paging on
    0xea, 0x1e, 0x00, 0x00, 0x00, 0x10, 0x00,  // ljmp $0x10, $0x1e (relative until patched)
};

TEST(paging_trampoline_template, holds_the_code_the_patch_offset_and_zeros) {
  EXPECT_EQ(std::vector<uint8_t>(paging_trampoline_template, paging_trampoline_template + PAGING_TRAMPOLINE_CODE_SIZE),
            std::vector<uint8_t>(TEMPLATE_CODE, TEMPLATE_CODE + PAGING_TRAMPOLINE_CODE_SIZE));
  // The far jump's opcode lies at 0x5f, so its 32-bit target, the part to be patched, starts at
  // 0x60.
  EXPECT_EQ(ljmp_patch_offset, 0x60);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&ljmp_patch_offset), paging_trampoline_template + 102);
  // The patch offset takes the two bytes right after the code, hence the + 2; the rest of the
  // template must be zero.
  for (uint32_t i = PAGING_TRAMPOLINE_CODE_SIZE + 2; i < PAGING_TRAMPOLINE_TEMPLATE_SIZE; i++)
    EXPECT_EQ(paging_trampoline_template[i], 0) << "offset " << i;
}

// The switch runs before the self-copy, which carries the initialised data only: what it keeps
// for later, and its save area, must lie there in the linked image.
TEST(paging_trampoline_template, the_switch_state_lies_in_the_images_initialised_data) {
  std::vector<uint8_t> bytes;
  elf_file elf;
  std::string error;
  ASSERT_TRUE(binary_file_read(TEST_KERNEL_IMAGE_ELF_PATH, &bytes));
  ASSERT_TRUE(elf_file_parse(bytes, &elf, &error)) << error;
  for (const char* name :
       {"la57_enabled", "top_level_shift", "pml4_table_entries", "trampoline_address", "low_memory_save"}) {
    SCOPED_TRACE(name);
    const elf_file_symbol* symbol = elf_file_find_symbol(elf, name);
    ASSERT_NE(symbol, nullptr);
    // Special section numbers, such as the one for absolute symbols, lie beyond the section table
    // and must not be used as an index.
    ASSERT_LT(symbol->symbol.st_shndx, elf.sections.size());
    // A variable that starts at zero normally lands in .bss, where the self-copy would lose what
    // the switch stored in it.
    EXPECT_EQ(elf.sections[symbol->symbol.st_shndx].name, ".data");
  }
}

// Low memory (the BIOS data area and where the trampoline goes) is a buffer of the test.
class trampoline_test : public kernel_test {
 protected:
  static constexpr uint64_t LOW_MEMORY = 0xa0000;
  std::vector<uint8_t> low = std::vector<uint8_t>(LOW_MEMORY, 0);

  trampoline_test() {
    // The buffer is mapped at address 0, so an index into low is also the physical address.
    memory.map(0, low.data(), low.size());
    // The globals outlive a test, so each test starts from the values for four levels.
    la57_enabled = 0;
    top_level_shift = 39;
    pml4_table_entries = 1;
    trampoline_address = 0;
  }
  // The BIOS data area holds the base memory size in KiB at 0x413 and the real-mode segment of the
  // EBDA at 0x40e. A segment counts 16-byte steps, so 0x9fc0 means address 0x9fc00.
  void set_bda(uint16_t base_kib, uint16_t ebda_segment) {
    std::memcpy(&low[0x413], &base_kib, 2);
    std::memcpy(&low[0x40e], &ebda_segment, 2);
  }
  void add_range(uint64_t address, uint64_t size, uint32_t type) {
    page.memory_ranges[page.memory_range_count++] = {address, size, type};
  }
};

TEST_F(trampoline_test, bound_from_the_handoff_signature_or_the_bios_data_area) {
  struct bound_case {
    const char* name;
    // With either EFI signature the BIOS data area is ignored: the cases plant a base of 0x100 KiB
    // and an EBDA segment of 0x4000, both meaning 0x40000, and still expect 0x9f000.
    uint32_t signature;
    uint16_t base_kib;
    uint16_t ebda_segment;
    uint64_t bound;
  };
  // The bound is the lower of base and EBDA, rounded down to a page: 633 KiB is 0x9e400 and gives
  // 0x9e000. An EBDA counts only above the floor and below the base, so 0x7e800 beats a base of
  // 0x80000, while 0x20000 is passed over. A base under the floor is replaced by 0x9f000 before
  // the EBDA is compared, so a base of zero with an EBDA at 0x90000 gives 0x90000.
  const bound_case cases[] = {
      {"EFI road, 64-bit", EFI_LOADER_SIGNATURE_64, 0x100, 0x4000, 0x9f000},
      {"EFI road, 32-bit", EFI_LOADER_SIGNATURE_32, 0x100, 0x4000, 0x9f000},
      {"639 KiB and an EBDA at 0x9fc00", 0, 639, 0x9fc0, 0x9f000},
      {"EBDA below the base", 0, 512, 0x7e00, 0x7e000},
      {"EBDA rounded down", 0, 512, 0x7e80, 0x7e000},
      {"EBDA at the floor is not taken", 0, 512, 0x2000, 0x80000},
      {"no EBDA, base rounded down", 0, 633, 0, 0x9e000},
      {"base below the floor", 0, 0x40, 0, 0x9f000},
      {"base of zero", 0, 0, 0x9000, 0x90000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page.efi_handoff.loader_signature = c.signature;
    set_bda(c.base_kib, c.ebda_segment);
    EXPECT_EQ(trampoline_upper_bound(&page), c.bound);
  }
}

TEST_F(trampoline_test, location_at_the_top_of_the_last_ram_entry_that_holds_it) {
  struct range {
    uint64_t address;
    uint64_t size;
    uint32_t type;
  };
  struct location_case {
    const char* name;
    std::vector<range> ranges;
    uint64_t location;
  };
  const uint64_t bound = 0x9f000;
  // The area is two pages, so the location is the entry's end, cut at the bound and rounded down
  // to a page, minus 0x2000. For 0x10000 + 0x8800 the end 0x18800 becomes 0x18000 and the location
  // 0x16000. The entry from 0x1800 to 0x3800 would give 0x1000, below its own start, so it does
  // not fit. When no entry fits, the two pages right under the bound are taken.
  const location_case cases[] = {
      {"one RAM entry up to the bound", {{0x1000, 0x9e000, E820_TYPE_RAM}}, 0x9d000},
      {"an entry over the bound is cut at it", {{0, 0x100000, E820_TYPE_RAM}}, 0x9d000},
      {"end rounded down", {{0x10000, 0x8800, E820_TYPE_RAM}}, 0x16000},
      {"the last fitting entry wins",
       {{0x1000, 0x4000, E820_TYPE_RAM}, {0x10000, 0x3000, E820_TYPE_RAM}, {0x20000, 0x1000, E820_TYPE_RAM}},
       0x11000},
      {"reserved and high entries are passed over",
       {{0x8000, 0x8000, E820_TYPE_RAM}, {0x40000, 0x10000, E820_TYPE_RESERVED}, {0x100000, 0x100000, E820_TYPE_RAM}},
       0xe000},
      // Without the size check end - 0x2000 would wrap to the top of the address space.
      {"an entry near zero too small for the area", {{0, 0x1000, E820_TYPE_RAM}}, bound - 0x2000},
      {"an unaligned entry whose rounded end falls short", {{0x1800, 0x2000, E820_TYPE_RAM}}, bound - 0x2000},
      {"a size that would wrap", {{0x1000, UINT64_MAX, E820_TYPE_RAM}}, 0x9d000},
      {"no entries", {}, bound - 0x2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // add_range() appends, so without a fresh page the entries of earlier cases would still count.
    page = {};
    for (const range& r : c.ranges)
      add_range(r.address, r.size, r.type);
    EXPECT_EQ(trampoline_location(&page, bound), c.location);
  }
}

TEST_F(trampoline_test, location_reads_at_most_the_table_the_page_holds) {
  // The last slot of the table holds the one usable entry, so stopping too early would miss it:
  // 0x20000 + 0x10000 - 0x2000 is 0x2e000.
  page.memory_ranges[BOOT_PARAM_E820_MAX - 1] = {0x20000, 0x10000, E820_TYPE_RAM};
  // The count claims 255 entries; the walk must stop at BOOT_PARAM_E820_MAX instead of believing
  // it.
  page.memory_range_count = 0xff;
  EXPECT_EQ(trampoline_location(&page, 0x9f000), 0x2e000u);
}

// The switch itself: the CPU's tables are pages of the test, named by their host addresses.
class paging_switch_test : public trampoline_test {
 protected:
  // CR3 and table entries keep flags in the low 12 bits of an address, so the tables must be
  // page-aligned.
  alignas(4096) uint64_t current_top[512] = {};
  alignas(4096) uint64_t lower_table[512] = {};
  alignas(4096) uint8_t table_page[4096] = {};
  static constexpr uint64_t AREA = 0x9d000;  // from the page's one RAM entry

  paging_switch_test() {
    // The entry ends at 0x9f000, which is also the bound that 639 KiB and the EBDA below give, so
    // the two pages start at 0x9d000.
    add_range(0x1000, 0x9e000, E820_TYPE_RAM);
    page.efi_handoff.loader_signature = 0;
    set_bda(639, 0x9fc0);
    // Leaf 0 gives the highest leaf, 0xd, so leaf 7 may be asked; bit 16 of its ECX reports LA57.
    cpu.cpuid_leaves[{0, 0}] = {0xd, 0, 0, 0};
    cpu.cpuid_leaves[{7, 0}] = {0, 0, 0x10000, 0};
    cpu.cr3 = address_of(current_top) | 0x18;  // cache bits that are not part of the address
    // A changing pattern in the two borrowed pages shows whether they are put back byte for byte.
    for (size_t i = 0; i < 0x2000; i++)
      low[AREA + i] = static_cast<uint8_t>(i * 7);
  }
  static uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }
  uint64_t table_entry(size_t i) const {
    uint64_t e;
    std::memcpy(&e, table_page + i * 8, 8);
    return e;
  }
  // A failed ASSERT_EQ leaves only this helper, so the calling test goes on after it.
  void expect_low_memory_restored() const {
    for (size_t i = 0; i < 0x2000; i++)
      ASSERT_EQ(low[AREA + i], static_cast<uint8_t>(i * 7)) << "offset " << i;
  }
};

TEST_F(paging_switch_test, four_to_five_levels_puts_a_new_top_table_over_the_current_one) {
  set_cmdline("console=ttyS0");
  switch_paging_levels(&page, address_of(table_page));

  EXPECT_EQ(decompressor_state.active_boot_param_page, &page);
  EXPECT_EQ(la57_enabled, 1u);
  EXPECT_EQ(top_level_shift, 48u);
  EXPECT_EQ(pml4_table_entries, 512u);
  EXPECT_EQ(trampoline_address, AREA);
  ASSERT_EQ(cpu.trampoline_runs.size(), 1u);
  const auto& run = cpu.trampoline_runs[0];
  EXPECT_EQ(run.code, AREA + 0x1000);
  EXPECT_EQ(run.table, AREA);
  // The copy's far jump targets its own 64-bit part.
  std::vector<uint8_t> patched(paging_trampoline_template,
                               paging_trampoline_template + PAGING_TRAMPOLINE_TEMPLATE_SIZE);
  // The template's jump holds 0x1e relative to the code, and the copy needs the absolute address:
  // 0x1e + 0x9e000 is 0x9e01e.
  uint32_t target = 0x1e + static_cast<uint32_t>(AREA + 0x1000);
  std::memcpy(&patched[0x60], &target, 4);
  EXPECT_EQ(run.code_bytes, patched);
  // Entry 0 of the new top table points to the old one, so addresses in use keep their meaning.
  // The flags 0x67 are present, writable, user, accessed and dirty; the cache bits of CR3 must not
  // leak into the entry.
  uint64_t want_entry = address_of(current_top) | 0x67;
  std::vector<uint8_t> want_table(4096, 0);
  std::memcpy(want_table.data(), &want_entry, 8);
  EXPECT_EQ(run.table_bytes, want_table);

  EXPECT_NE(cpu.cr4 & CR4_LA57, 0u);
  // CR3 must end on the caller's table, because the trampoline's page gets its old contents back.
  EXPECT_EQ(cpu.cr3, address_of(table_page));
  EXPECT_EQ(table_entry(0), want_entry);
  // The trampoline runs cli and has no sti, so interrupts stay off after the switch.
  EXPECT_FALSE(cpu.interrupts_enabled);
  expect_low_memory_restored();
}

TEST_F(paging_switch_test, five_to_four_levels_takes_the_table_below_entry_0) {
  cpu.cr4 |= CR4_LA57;
  // The flags 0x63 have to be masked off to get the address of the table below.
  current_top[0] = address_of(lower_table) | 0x63;
  current_top[1] = 0x1234;  // only entry 0 counts
  for (size_t i = 0; i < 512; i++)
    lower_table[i] = 0x1000 * i | 0x83;
  set_cmdline("quiet no5lvl");
  switch_paging_levels(&page, address_of(table_page));

  EXPECT_EQ(la57_enabled, 0u);
  EXPECT_EQ(top_level_shift, 39u);
  EXPECT_EQ(pml4_table_entries, 1u);
  ASSERT_EQ(cpu.trampoline_runs.size(), 1u);
  // The 32-bit code can load only 32 bits into CR3, so the new top table is first copied into low
  // memory, wherever the original lies.
  EXPECT_EQ(std::memcmp(cpu.trampoline_runs[0].table_bytes.data(), lower_table, 4096), 0);
  EXPECT_EQ(cpu.cr4 & CR4_LA57, 0u);
  EXPECT_EQ(cpu.cr3, address_of(table_page));
  EXPECT_EQ(std::memcmp(table_page, lower_table, 4096), 0);
  expect_low_memory_restored();
}

TEST_F(paging_switch_test, no_switch_when_the_depth_in_force_is_the_wanted_one) {
  struct stay_case {
    const char* name;
    const char* cmdline;  // null: no command line at all
    bool la57_cpu;
    bool five_in_force;
    uint32_t shift;
  };
  // Five levels are wanted when the CPU has LA57 and the command line lacks the whole word no5lvl.
  // Having no command line at all counts as not wanting them, so the second case stays at four
  // levels although the CPU could do five.
  const stay_case cases[] = {
      {"no5lvl with four levels", "no5lvl", true, false, 39},
      {"no command line with four levels", nullptr, true, false, 39},
      {"no LA57 with four levels", "console=ttyS0", false, false, 39},
      {"already five levels", "console=ttyS0", true, true, 48},
      {"an option that only starts with no5lvl", "no5lvlx", true, true, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fourth case leaves the values for five levels behind, so they are set back for each one.
    la57_enabled = 0;
    top_level_shift = 39;
    pml4_table_entries = 1;
    if (c.cmdline)
      set_cmdline(c.cmdline);
    else
      set_cmdline_address(0);
    cpu.cpuid_leaves[{7, 0}] = {0, 0, c.la57_cpu ? 0x10000u : 0u, 0};
    // 0x20 is the PAE bit, which long mode requires in either depth.
    cpu.cr4 = 0x20 | (c.five_in_force ? CR4_LA57 : 0);
    uint64_t cr3 = cpu.cr3;
    switch_paging_levels(&page, address_of(table_page));
    EXPECT_TRUE(cpu.trampoline_runs.empty());
    EXPECT_EQ(cpu.cr3, cr3);
    EXPECT_EQ(top_level_shift, c.shift);
    // Without a switch no place for the trampoline is chosen. The loop never resets this global,
    // so a case that set it would be noticed.
    EXPECT_EQ(trampoline_address, 0u);
  }
  expect_low_memory_restored();
}

TEST_F(paging_switch_test, a_cpu_whose_highest_leaf_is_6_gets_four_levels) {
  // Leaf 7 still reports LA57 from the constructor, but it lies above the highest leaf and must be
  // ignored. With five levels in force, that means switching down to four.
  cpu.cpuid_leaves[{0, 0}] = {6, 0, 0, 0};
  cpu.cr4 |= CR4_LA57;
  set_cmdline("console=ttyS0");
  switch_paging_levels(&page, address_of(table_page));
  EXPECT_EQ(la57_enabled, 0u);
  ASSERT_EQ(cpu.trampoline_runs.size(), 1u);
  EXPECT_EQ(cpu.cr4 & CR4_LA57, 0u);
}

}  // namespace
