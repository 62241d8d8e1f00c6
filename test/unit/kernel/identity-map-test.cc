/*
 * Checks the boot page tables: how ranges are mapped with 2 MiB pages from a fixed pool, how the
 * first set of tables is built or taken over, and how page faults and encryption changes alter
 * them later. The tests use host addresses as physical ones, so the tables can be read through
 * ordinary pointers and walked by hand. State lives in globals such as page_table_pool,
 * table_page_pool and top_level_table, which the fixture resets for each test. Tests of faults and
 * encryption changes call build_identity_maps first, since those paths work on the tables it
 * leaves behind.
 */
#include "kernel/decompressor/identity-map.h"

#include <cstring>
#include <string>
#include <vector>

#include "kernel/decompressor/sev-snp.h"
#include "test/sim-cpu/kernel-image-extent.h"
#include "test/unit/kernel/kernel-test-env.h"

namespace {

// Expected on entries above the directory-pointer level only: one per path with four levels, two
// with five. The entry that leads to a page directory carries the plain table flags.
constexpr uint64_t MARK = PTE_UPPER_LEVEL_MARK;
constexpr uint64_t MIB2 = LARGE_PAGE_SIZE;
// Four MiB, so the image takes exactly two large pages, directory entries 8 and 9.
constexpr uint64_t IMAGE_START = 0x1000000;
constexpr uint64_t IMAGE_END = 0x1400000;
constexpr uint64_t ADDRESS_BITS = 0x000ffffffffff000;

uint64_t pool_page(int index) {
  return reinterpret_cast<uintptr_t>(page_table_pool) + static_cast<uint64_t>(index) * TABLE_PAGE_SIZE;
}

uint64_t* table(uint64_t address) {
  return reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(address));
}

uint64_t host_address(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// The three globals describe one paging mode and have to change together. The top-level index
// starts at bit 48 with five levels and at bit 39 with four; mapping_of follows la57_enabled as
// well.
void set_levels(int levels) {
  la57_enabled = levels == 5 ? 1 : 0;
  top_level_shift = levels == 5 ? 48 : 39;
  pml4_table_entries = levels == 5 ? 512 : 1;
}

// One entry of the pool: page and index, and its value as the page it points to (or -1) ORed
// with the rest.
struct pool_entry {
  int page;
  int index;
  int points_to;
  // For a link inside the pool, what is left after removing the address: flags and any encryption
  // bit. For other entries, the whole value. Naming pool pages by number keeps the expected tables
  // independent of where the pool is loaded.
  uint64_t bits;

  bool operator==(const pool_entry&) const = default;
};

// GoogleTest finds this by its name and argument types, and prints entries with it when a
// comparison fails.
void PrintTo(const pool_entry& e, std::ostream* os) {
  *os << "{page " << e.page << " [" << e.index << "] -> " << e.points_to << " | 0x" << std::hex << e.bits << std::dec
      << "}";
}

// Every non-zero entry of the pool's pages, with entries that point into the pool shown as such.
std::vector<pool_entry> pool_entries() {
  // Entries come out by page and then by index, so expected lists have to be written in that
  // order.
  std::vector<pool_entry> entries;
  const uint64_t pool = pool_page(0);
  for (int p = 0; p < static_cast<int>(PAGE_TABLE_POOL_SIZE / TABLE_PAGE_SIZE); p++)
    for (int i = 0; i < 512; i++) {
      uint64_t e = table(pool_page(p))[i];
      if (!e)
        continue;
      // The encryption bit lies inside the address bits; unless it is removed, a link to a pool
      // page would seem to point far outside the pool.
      uint64_t target = e & ADDRESS_BITS & ~encryption_mask;
      // A large-page entry is a mapping even if its address falls in the pool, so it is never
      // taken for a link to a table.
      if (target >= pool && target < pool + PAGE_TABLE_POOL_SIZE && (e & PTE_LARGE) == 0)
        entries.push_back({p, i, static_cast<int>((target - pool) / TABLE_PAGE_SIZE), e & ~target});
      else
        entries.push_back({p, i, -1, e});
    }
  return entries;
}

class identity_map : public kernel_test {
 protected:
  sim_image_extent image{IMAGE_START, IMAGE_END};

  // These globals outlive a test, so each one starts from four levels, no encryption and a zeroed
  // pool. The destructor restores the settings that other fixtures could trip over.
  identity_map() {
    set_levels(4);
    encryption_mask = 0;
    guest_encryption_status = 0;
    table_address_mask = 0x000fffffffffffff;
    ident_map_info = {};
    table_page_pool = {};
    top_level_table = 0;
    std::memset(page_table_pool, 0, sizeof(page_table_pool));
  }
  ~identity_map() override {
    set_levels(4);
    encryption_mask = 0;
    table_address_mask = 0x000fffffffffffff;
  }

  // The pool set up as the builder sets it up, its first page the top-level table.
  identity_map_info fresh_info(uint64_t mask = 0) {
    table_page_pool = {pool_page(0), PAGE_TABLE_POOL_SIZE, 0};
    // Taken before any mapping is made, which is why the top-level table is page 0 in the expected
    // lists and the tables below it start at page 1.
    top_level_table = host_address(take_pool_page(&table_page_pool));
    identity_map_info info{};
    info.alloc_page = take_pool_page;
    info.alloc_context = &table_page_pool;
    // The encryption mask goes into links and leaf entries alike, so both carry the bit.
    info.large_page_flags = IDENTITY_LARGE_PAGE_FLAGS | mask;
    info.table_flags = IDENTITY_TABLE_FLAGS | mask;
    return info;
  }

  // The page-directory or page-table entry that maps address under top_level_table, 0 when a
  // level is missing.
  uint64_t mapping_of(uint64_t address) const {
    // Dressed up as a present entry so that the loop can treat the top-level table like any other
    // level. Each round strips the flags and the encryption bit, then indexes with nine address
    // bits.
    uint64_t entry = top_level_table | PTE_PRESENT;
    int shifts5[] = {48, 39, 30, 21};
    int shifts4[] = {39, 30, 21};
    const int* shifts = la57_enabled ? shifts5 : shifts4;
    int count = la57_enabled ? 4 : 3;
    for (int level = 0; level < count; level++) {
      if (!(entry & PTE_PRESENT))
        return 0;
      entry = table(entry & table_address_mask & ~0xfffull)[(address >> shifts[level]) & 511];
    }
    // After the loop this is the directory entry. A 2 MiB page ends the walk there; a split one
    // needs one more step, with address bits 12 to 20.
    if ((entry & PTE_PRESENT) && !(entry & PTE_LARGE))
      entry = table(entry & table_address_mask & ~0xfffull)[(address >> 12) & 511];
    return entry;
  }
  bool mapped(uint64_t address) const { return mapping_of(address) & PTE_PRESENT; }
  // Mapped from the 2 MiB boundary below start to the one above end, identity.
  void expect_mapped(uint64_t start, uint64_t end) const {
    // Rounds the start down and steps by large pages, so a range of one byte at 0x12345678 checks
    // the single page at 0x12200000.
    for (uint64_t a = start & ~(MIB2 - 1); a < end; a += MIB2) {
      SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << a);
      uint64_t e = mapping_of(a);
      EXPECT_TRUE(e & PTE_PRESENT);
      EXPECT_EQ(e & table_address_mask & ~(MIB2 - 1), a);
    }
  }

  // The tables the 32-bit entry leaves in the pool's first six pages: 4 GiB in 2 MiB pages.
  void fill_protected_mode_tables() {
    table(pool_page(0))[0] = pool_page(1) | 0x7;
    for (int i = 0; i < 4; i++)
      table(pool_page(1))[i] = pool_page(2 + i) | 0x7;
    // The four directories are adjacent pages, so one index runs through them all: entry 512 is
    // the first of the second directory. 2048 entries of 2 MiB make 4 GiB.
    for (uint64_t i = 0; i < 2048; i++)
      table(pool_page(2))[i] = i * MIB2 | 0x183;
  }
};

struct mapping_case {
  const char* name;
  int levels;
  uint64_t mask;
  uint64_t start;
  uint64_t end;
  // The last entry must sit on the highest pool page in use, because the test derives the expected
  // pool usage from it.
  std::vector<pool_entry> want;
};

// The indexes follow from the address. 0x12200000 >> 21 is 0x91, the directory slot. 0x8000200000
// has bit 39 set: with four levels that selects top-level entry 1, with five it selects entry 1
// one level further down, under top-level entry 0. The range across 0x40000000 needs two
// directories, hence a third table page below the top.
TEST_F(identity_map, entries_for_four_and_five_levels_are_exact) {
  constexpr uint64_t T = IDENTITY_TABLE_FLAGS;
  constexpr uint64_t L = IDENTITY_LARGE_PAGE_FLAGS;
  constexpr uint64_t C = uint64_t{1} << 47;
  const mapping_case cases[] = {
      {"four levels, one 2 MiB page",
       4,
       0,
       0x12200000,
       0x12400000,
       {{0, 0, 1, T | MARK}, {1, 0, 2, T}, {2, 0x91, -1, 0x12200000 | L}}},
      {"four levels, across a 1 GiB boundary",
       4,
       0,
       0x3fe00000,
       0x40200000,
       {{0, 0, 1, T | MARK}, {1, 0, 2, T}, {1, 1, 3, T}, {2, 511, -1, 0x3fe00000 | L}, {3, 0, -1, 0x40000000 | L}}},
      {"four levels, above 512 GiB",
       4,
       0,
       0x8000200000,
       0x8000400000,
       {{0, 1, 1, T | MARK}, {1, 0, 2, T}, {2, 1, -1, 0x8000200000 | L}}},
      {"four levels, an unaligned range rounded out in the directory",
       4,
       0,
       0x12345678,
       0x12345679,
       {{0, 0, 1, T | MARK}, {1, 0, 2, T}, {2, 0x91, -1, 0x12200000 | L}}},
      {"four levels with an encryption bit",
       4,
       C,
       0x12200000,
       0x12400000,
       {{0, 0, 1, T | C | MARK}, {1, 0, 2, T | C}, {2, 0x91, -1, 0x12200000 | L | C}}},
      {"five levels, one 2 MiB page",
       5,
       0,
       0x12200000,
       0x12400000,
       {{0, 0, 1, T | MARK}, {1, 0, 2, T | MARK}, {2, 0, 3, T}, {3, 0x91, -1, 0x12200000 | L}}},
      {"five levels, above 512 GiB",
       5,
       0,
       0x8000200000,
       0x8000400000,
       {{0, 0, 1, T | MARK}, {1, 1, 2, T | MARK}, {2, 0, 3, T}, {3, 1, -1, 0x8000200000 | L}}},
      {"five levels, above 256 TiB",
       5,
       0,
       uint64_t{1} << 48,
       (uint64_t{1} << 48) + MIB2,
       {{0, 1, 1, T | MARK}, {1, 0, 2, T | MARK}, {2, 0, 3, T}, {3, 0, -1, (uint64_t{1} << 48) | L}}},
  };
  for (const mapping_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(page_table_pool, 0, sizeof(page_table_pool));
    set_levels(c.levels);
    // pool_entries also reads this to strip the bit, so it must match the mask given to
    // fresh_info.
    encryption_mask = c.mask;
    identity_map_info info = fresh_info(c.mask);
    ASSERT_EQ(kernel_ident_mapping_init(&info, top_level_table, c.start, c.end), 0);
    EXPECT_EQ(pool_entries(), c.want);
    // The pages taken are numbered from 0, so a last entry on page 3 means four pages used.
    EXPECT_EQ(table_page_pool.used, static_cast<uint64_t>(c.want.back().page) * TABLE_PAGE_SIZE + TABLE_PAGE_SIZE);
  }
}

TEST_F(identity_map, present_entries_are_never_rewritten) {
  identity_map_info info = fresh_info();
  ASSERT_EQ(kernel_ident_mapping_init(&info, top_level_table, 0, 2 * MIB2), 0);
  uint64_t* directory = table(pool_page(2));
  directory[1] = 0x7700000 | 0x183;            // someone else's 2 MiB page
  table(pool_page(1))[1] = 0x40000000 | 0x83;  // a 1 GiB page
  // Maps over both foreign entries' neighbourhood: slot 0 and 1 are present and stay, only slot 2
  // is filled. The call after it falls under the 1 GiB page and must neither replace that entry
  // nor take a page, so usage stays at three.
  ASSERT_EQ(kernel_ident_mapping_init(&info, top_level_table, 0, 3 * MIB2), 0);
  ASSERT_EQ(kernel_ident_mapping_init(&info, top_level_table, 0x40000000, 0x40200000), 0);
  EXPECT_EQ(directory[0], 0 | IDENTITY_LARGE_PAGE_FLAGS);
  EXPECT_EQ(directory[1], 0x7700000u | 0x183);
  EXPECT_EQ(directory[2], 2 * MIB2 | IDENTITY_LARGE_PAGE_FLAGS);
  EXPECT_EQ(table(pool_page(1))[1], 0x40000000u | 0x83);
  EXPECT_EQ(table_page_pool.used, 3 * TABLE_PAGE_SIZE);
}

TEST_F(identity_map, the_pool_hands_out_its_pages_in_order_until_it_is_used_up) {
  table_page_pool_state pool = {pool_page(0), 3 * TABLE_PAGE_SIZE, 0};
  EXPECT_EQ(host_address(take_pool_page(&pool)), pool_page(0));
  EXPECT_EQ(host_address(take_pool_page(&pool)), pool_page(1));
  EXPECT_EQ(host_address(take_pool_page(&pool)), pool_page(2));
  EXPECT_EQ(take_pool_page(&pool), nullptr);
  // Asked twice to show that a refused request doesn't move used past the end of the pool.
  EXPECT_EQ(take_pool_page(&pool), nullptr);
  EXPECT_EQ(pool.used, 3 * TABLE_PAGE_SIZE);
}

TEST_F(identity_map, an_exhausted_pool_fails_the_mapping) {
  // Each 512 GiB region costs a directory-pointer table and a directory: 15 fit beside the top.
  identity_map_info info = fresh_info();
  for (uint64_t region = 0; region < 15; region++) {
    SCOPED_TRACE("region " + std::to_string(region));
    ASSERT_EQ(kernel_ident_mapping_init(&info, top_level_table, region << 39, (region << 39) + MIB2), 0);
  }
  // Fifteen regions and the top-level table use 31 of the 32 pages. This region gets the last one
  // for its directory-pointer table and fails on the directory, so the pool ends up full although
  // the mapping failed.
  EXPECT_EQ(kernel_ident_mapping_init(&info, top_level_table, uint64_t{15} << 39, (uint64_t{15} << 39) + MIB2),
            IDENTITY_MAP_OUT_OF_PAGES);
  EXPECT_EQ(table_page_pool.used, PAGE_TABLE_POOL_SIZE);
  EXPECT_EQ(take_pool_page(&table_page_pool), nullptr);
}

// Which tables CR3 leads to when build_identity_maps starts. That decides whether it keeps them
// and allocates behind them, or starts afresh at the beginning of the pool.
enum class tables_in_force { loader, protected_mode_entry };

struct build_case {
  const char* name;
  int levels;
  tables_in_force in_force;
  bool with_cmdline;
};

TEST_F(identity_map, build_maps_the_image_page_command_line_and_extra_data_and_loads_cr3) {
  const build_case cases[] = {
      {"64-bit entry, the loader's tables", 4, tables_in_force::loader, true},
      {"32-bit entry, its tables kept", 4, tables_in_force::protected_mode_entry, true},
      {"five levels over the 32-bit entry's tables", 5, tables_in_force::protected_mode_entry, true},
      {"five levels, the loader's tables, no command line", 5, tables_in_force::loader, false},
  };
  // Page-aligned because table entries and CR3 use the low 12 bits for flags. They lie outside the
  // pool, which is how the loader's tables are told apart.
  alignas(4096) static uint64_t loader_top[512];
  alignas(4096) static uint64_t loader_lower[512];
  for (const build_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rubbish in place of zeros, so a pool that is used without being cleared would show up as
    // present entries.
    std::memset(page_table_pool, 0xee, sizeof(page_table_pool));
    std::memset(loader_top, 0, sizeof(loader_top));
    cpu.cr3_writes.clear();
    set_levels(c.levels);
    page = {};
    decompressor_state.active_boot_param_page = nullptr;
    if (c.with_cmdline)
      set_cmdline("console=ttyS0");

    uint64_t kept_top = 0;
    if (c.in_force == tables_in_force::protected_mode_entry) {
      std::memset(page_table_pool, 0, PROTECTED_MODE_TABLES_SIZE);
      fill_protected_mode_tables();
      kept_top = pool_page(0);
      // With five levels the top table lies outside the pool, but its first entry leads to the
      // pool's first page. The existing tables must be recognised through that link, and the outer
      // table stays the top level.
      if (c.levels == 5) {
        loader_top[0] = pool_page(0) | 0x63;
        kept_top = host_address(loader_top);
      }
    } else {
      loader_top[0] = host_address(loader_lower) | 0x63;
    }
    cpu.cr3 = kept_top ? kept_top : host_address(loader_top);

    // Two extra-data records, the second larger than 2 MiB and linked to itself: the walk ends.
    std::vector<uint8_t> first(32), second(3 * MIB2);
    auto* first_node = reinterpret_cast<extra_data_node*>(first.data());
    auto* second_node = reinterpret_cast<extra_data_node*>(second.data());
    first_node->next = host_address(second_node);
    // The length counts the data after the node header, so the range to be mapped is header plus
    // length.
    first_node->length = 16;
    second_node->next = host_address(second_node);
    second_node->length = static_cast<uint32_t>(second.size() - sizeof(extra_data_node));
    page.setup_header.extra_data_head = host_address(first_node);

    std::vector<uint64_t> cr3_at_record_reads;
    // Records CR3 at each read of a record, which shows whether the new tables were loaded before
    // the chain was followed.
    memory.on_translate = [&](uint64_t address) {
      if (address == host_address(first_node) || address == host_address(second_node))
        cr3_at_record_reads.push_back(cpu.cr3);
    };
    build_identity_maps(&page);
    // The hook captures locals of this round by reference, so it must be gone before they are.
    memory.on_translate = nullptr;

    // The records are read under the new tables (the loader's need not cover them), and the
    // walk of the looping chain stops at its bound.
    EXPECT_EQ(cr3_at_record_reads, std::vector<uint64_t>(256, top_level_table));
    EXPECT_EQ(decompressor_state.active_boot_param_page, &page);
    if (kept_top) {
      EXPECT_EQ(top_level_table, kept_top);
      EXPECT_EQ(table_page_pool.base, pool_page(6));
      EXPECT_EQ(table_page_pool.size, PAGE_TABLE_POOL_SIZE - PROTECTED_MODE_TABLES_SIZE);
      // The 32-bit entry's 2 MiB pages stand as they were.
      EXPECT_EQ(table(pool_page(2))[8], 8 * MIB2 | 0x183);
    } else {
      EXPECT_EQ(top_level_table, pool_page(0));
      EXPECT_EQ(table_page_pool.base, pool_page(0));
      EXPECT_EQ(table_page_pool.size, PAGE_TABLE_POOL_SIZE);
    }
    // The rest of the pool was cleared before use.
    uint64_t unused = table_page_pool.base + table_page_pool.used;
    // Both ends of the unused part are probed: the first free table and the very last entry of the
    // pool.
    EXPECT_EQ(table(unused)[0], 0u);
    EXPECT_EQ(table(pool_page(31))[511], 0u);
    EXPECT_EQ(cpu.cr3_writes, std::vector<uint64_t>{top_level_table});
    EXPECT_EQ(ident_map_info.table_flags, IDENTITY_TABLE_FLAGS);
    EXPECT_EQ(ident_map_info.large_page_flags, IDENTITY_LARGE_PAGE_FLAGS);

    expect_mapped(IMAGE_START, IMAGE_END);
    expect_mapped(host_address(&page), host_address(&page) + sizeof(page));
    if (c.with_cmdline)
      expect_mapped(host_address(cmdline.c_str()), host_address(cmdline.c_str()) + 2048);
    else
      expect_mapped(0, MIB2);
    expect_mapped(host_address(first_node), host_address(first_node) + first.size());
    expect_mapped(host_address(second_node), host_address(second_node) + second.size());
    // Only new tables can show that nothing beyond the requested ranges is mapped; the kept ones
    // already cover the first 4 GiB.
    if (!kept_top)
      EXPECT_FALSE(mapped(0x80000000));
  }
}

TEST_F(identity_map, build_halts_when_the_pool_runs_out) {
  use_mirrored_serial();
  cpu.cr3 = 0x9000;
  // Extra-data records in 20 regions of 512 GiB each: more tables than the pool holds.
  std::vector<extra_data_node> nodes(20);
  for (size_t i = 0; i < nodes.size(); i++) {
    // Each node sits in its own 512 GiB region, so each costs two more tables: 20 regions would
    // need 40 pages, and the pool has 32. memory.map makes the node readable at that address.
    uint64_t address = (uint64_t{i} + 1) << 39;
    memory.map(address, &nodes[i], sizeof(extra_data_node));
    nodes[i].next = i + 1 < nodes.size() ? (uint64_t{i} + 2) << 39 : 0;
  }
  page.setup_header.extra_data_head = uint64_t{1} << 39;
  EXPECT_EXIT(build_identity_maps(&page), testing::ExitedWithCode(SIM_HALT_EXIT),
              "Error: kernel_ident_mapping_init\\(\\) failed");
}

struct fault_case {
  const char* name;
  uint64_t error_code;
  bool maps;
};

// A fault is repaired by mapping only if the page was missing and the access came from the kernel.
// A set bit 0, 2 or 3 (present, user, reserved bit) halts; the write and fetch bits make no
// difference. The halting calls run in a child process, so they leave the tables here as they
// were.
TEST_F(identity_map, page_fault_decisions) {
  const fault_case cases[] = {
      {"read of a missing page", 0x0, true},
      {"write to a missing page", 0x2, true},
      {"instruction fetch from a missing page", 0x10, true},
      {"read of a present page", 0x1, false},
      {"write to a read-only page", 0x3, false},
      {"user-mode access", 0x4, false},
      {"reserved bit set", 0x8, false},
  };
  use_mirrored_serial();
  cpu.cr3 = 0x9000;
  build_identity_maps(&page);
  exception_frame frame{};
  frame.rip = IMAGE_START + 0x1234;
  // Not aligned on purpose: the handler rounds down to the 2 MiB page, so 0x12200000 is both what
  // gets mapped and what the halt message shows.
  cpu.cr2 = 0x12345678;
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.maps) {
      on_boot_page_fault(&frame, c.error_code);
      expect_mapped(0x12200000, 0x12400000);
      // The neighbours on both sides stay unmapped: one fault adds one large page.
      EXPECT_FALSE(mapped(0x12400000));
      EXPECT_FALSE(mapped(0x121fffff));
    } else {
      char want[200];
      std::snprintf(want, sizeof(want),
                    "Unexpected page-fault:.*Error Code: %016llx.*CR2: 0x0000000012200000.*"
                    "RIP relative to _head: 0x0000000000001234.*Stopping\\.",
                    static_cast<unsigned long long>(c.error_code));
      EXPECT_EXIT(on_boot_page_fault(&frame, c.error_code), testing::ExitedWithCode(SIM_HALT_EXIT), want);
    }
  }
}

TEST_F(identity_map, a_fault_with_the_pool_used_up_halts) {
  use_mirrored_serial();
  cpu.cr3 = 0x9000;
  build_identity_maps(&page);
  table_page_pool.used = table_page_pool.size;
  exception_frame frame{};
  // A region nothing has mapped yet, so the fault needs new tables and not just another directory
  // entry.
  cpu.cr2 = uint64_t{300} << 39;
  EXPECT_EXIT(on_boot_page_fault(&frame, 0), testing::ExitedWithCode(SIM_HALT_EXIT),
              "Error: kernel_ident_mapping_init\\(\\) failed");
}

TEST_F(identity_map, decrypting_one_page_splits_its_2_mib_mapping) {
  constexpr uint64_t C = uint64_t{1} << 47;
  // Set before the build, which puts the bit into the table flags and takes it out of
  // table_address_mask.
  encryption_mask = C;
  cpu.cr3 = 0x9000;
  build_identity_maps(&page);
  EXPECT_EQ(table_address_mask, 0x000fffffffffffff & ~C);
  const uint64_t address = IMAGE_START + 0x5000;
  uint64_t* directory_entry = nullptr;
  {
    // The address is below 1 GiB, so the first two indexes are 0 and address >> 21 needs no
    // masking.
    uint64_t pdpt = table(top_level_table)[0] & table_address_mask & ~0xfffull;
    uint64_t directory = table(pdpt)[0] & table_address_mask & ~0xfffull;
    directory_entry = &table(directory)[address >> 21];
  }
  ASSERT_EQ(*directory_entry, IMAGE_START | IDENTITY_LARGE_PAGE_FLAGS | C);
  size_t cr3_loads = cpu.cr3_writes.size();

  ASSERT_EQ(decrypt_mapping(address), 0);
  uint64_t split = *directory_entry & table_address_mask & ~0xfffull;
  EXPECT_EQ(*directory_entry, split | IDENTITY_TABLE_FLAGS | C);
  for (uint64_t i = 0; i < 512; i++) {
    // The small pages cover the same memory as the large one, and all but the chosen page stay
    // encrypted. The offset 0x5000 makes that entry 5. Bit 7 is clear in 0x163 because in a
    // last-level entry it no longer means a large page.
    uint64_t want = (IMAGE_START + i * TABLE_PAGE_SIZE) | 0x163 | (i == 5 ? 0 : C);
    ASSERT_EQ(table(split)[i], want) << "entry " << i;
  }
  EXPECT_EQ(cpu.memory_fences, 1);
  // The 4 KiB page is flushed in 64-byte lines: 64 of them, the last at offset 0xfc0.
  ASSERT_EQ(cpu.flushed_lines.size(), 64u);
  EXPECT_EQ(cpu.flushed_lines.front(), address);
  EXPECT_EQ(cpu.flushed_lines.back(), address + 0xfc0);
  EXPECT_GT(cpu.cr3_writes.size(), cr3_loads);
  // Reloading the same top-level table drops cached translations, so the old large mapping is no
  // longer used.
  EXPECT_EQ(cpu.cr3_writes.back(), top_level_table);

  // The page table already exists now, so this changes entry 5 in place. The unmapping after it
  // clears only the present bit of entry 6, 0x163 to 0x162, and keeps address and encryption bit.
  ASSERT_EQ(encrypt_mapping(address), 0);
  EXPECT_EQ(table(split)[5], (address | 0x163 | C));
  ASSERT_EQ(unmap_boot_page(address + TABLE_PAGE_SIZE), 0);
  EXPECT_EQ(table(split)[6], ((address + TABLE_PAGE_SIZE) | 0x162 | C));
  // The present bit is no encryption bit: no cache flush for it.
  EXPECT_EQ(cpu.memory_fences, 2);
}

TEST_F(identity_map, a_split_with_the_pool_used_up_fails_and_changes_nothing) {
  cpu.cr3 = 0x9000;
  build_identity_maps(&page);
  uint64_t before = mapping_of(IMAGE_START);
  table_page_pool.used = table_page_pool.size;
  // Unmapping 4 KiB needs a page for the split table. Without one the large page has to stay
  // whole, since changing it first would take the other 511 small pages with it.
  EXPECT_EQ(unmap_boot_page(IMAGE_START), IDENTITY_MAP_OUT_OF_PAGES);
  EXPECT_EQ(mapping_of(IMAGE_START), before);
}

// Under SEV-SNP the CC blob and its CPUID page are mapped; only the page's first 4 KiB is read, so
// a length the blob claims beyond it maps nothing more.
TEST_F(identity_map, cc_blob_and_the_first_cpuid_page_are_mapped_under_snp) {
  // map_cc_blob receives only the top-level table and takes the allocator and flags from this
  // global.
  ident_map_info = fresh_info();
  cc_blob blob{};
  blob.cpuid_address = 0x40000000;
  blob.cpuid_length = 0xffffffff;
  taken_cc_blob = host_address(&blob);
  guest_encryption_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SNP;
  EXPECT_EQ(map_cc_blob(top_level_table), top_level_table);
  expect_mapped(host_address(&blob), host_address(&blob) + sizeof(blob));
  expect_mapped(0x40000000, 0x40001000);
  // Both probes lie within the length the blob claims, one just past the first large page and one
  // 2 GiB in.
  EXPECT_FALSE(mapped(0x40000000 + MIB2));
  EXPECT_FALSE(mapped(0x40000000 + 0x80000000));
  // Holds the address of a local variable, so it must not outlive this test.
  taken_cc_blob = 0;
  guest_encryption_status = 0;
}

}  // namespace
