// Randomised placement on the simulated CPU: the option grammar, the ranges kept out, the slot
// walk, the regions from the page (placement records, EFI map, e820), the CPU feature record and
// the random value's sources.

#include "kernel/decompressor/random-placement.h"

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/decompressor/extract.h"
#include "kernel/efi/efi-globals.h"
#include "platform/efi/types.h"
#include "test/unit/kernel/kernel-test-env.h"

// Found by the library's comparisons and by GoogleTest, so beside the type's namespace.
bool operator==(const slot_run& a, const slot_run& b) {
  // Two runs are equal when both the first address and the number of slots match, which lets whole
  // vectors of runs be compared in one expectation.
  return a.start == b.start && a.count == b.count;
}
// Prints the start in hexadecimal and the count in decimal, and leaves the stream in decimal for
// whatever is printed next.
void PrintTo(const slot_run& r, std::ostream* os) {
  *os << "{0x" << std::hex << r.start << ", " << std::dec << r.count << "}";
}

namespace {

constexpr uint64_t MIB = 0x100000;
constexpr uint64_t GIB = 0x40000000;
// These are feature bits of CPUID leaf 1: bit 30 of ECX for RDRAND and bit 4 of EDX for the time
// stamp counter.
constexpr uint32_t LEAF1_ECX_RDRAND = 1u << 30;
constexpr uint32_t LEAF1_EDX_TSC = 1u << 4;
constexpr uint64_t CR4_LA57 = 1u << 12;

// The placement and CPU feature records are globals, so the fixture clears them on both sides of a
// test; otherwise ranges, slots or a cached probe would carry over. The heap lives in the fixture
// because the choice of a placement allocates from it.
class placement_test : public kernel_test {
 protected:
  alignas(8) uint8_t heap[8192] = {};

  placement_test() {
    placement = {};
    cpu_features = {};
    decompressor_state.bump_heap = {heap, heap + sizeof heap, nullptr, 0};
    use_serial();
  }
  ~placement_test() override {
    placement = {};
    cpu_features = {};
  }

  // Drops slots, ranges and gigantic page wishes at once. The limit has to be given again, because
  // clearing the record leaves it at 0. Tests that loop over cases call this for each case, since
  // runs are otherwise appended to those already stored.
  void reset_placement(uint64_t limit = PLACEMENT_LIMIT_4_LEVELS) {
    placement = {};
    placement.placement_limit = limit;
  }
  // The parser takes a mutable, null-terminated string, so it gets a private copy rather than the
  // literal. The copy is gone when this returns; the tests read results from the placement record.
  void parse(std::string text) {
    reset_placement();
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    parse_placement_options(copy.data());
  }
  // Copies just the filled part of the slot table, in the order the runs were stored.
  std::vector<slot_run> runs() const { return {placement.slots, placement.slots + placement.slot_run_count}; }
  // Appends to the page's table and raises its count. Entries pile up until the page is cleared,
  // and the caller has to stay within the table's 128 entries. The bytes are copied, so the slot
  // need not be aligned for the structure.
  void add_e820(uint64_t address, uint64_t size, uint32_t type = E820_TYPE_RAM) {
    e820_entry e{address, size, type};
    std::memcpy(&page.memory_ranges[page.memory_range_count++], &e, sizeof e);
  }
  // RDRAND delivers these values, TSC absent: the random value differs per call.
  void offer_rdrand(const std::vector<uint64_t>& values) {
    // The highest leaf has to be at least 1, or leaf 1 with the RDRAND bit would not be read. The
    // values are appended, so any left from an earlier call are delivered first.
    cpu.cpuid_leaves[{0, 0}] = {1, 0, 0, 0};
    cpu.cpuid_leaves[{1, 0}] = {0x600, 0, LEAF1_ECX_RDRAND, 0};
    for (uint64_t v : values)
      cpu.rdrand_results.push_back(v);
  }
};

// The fixture here does not reset this option, so a test that turns it on turns it off again at
// its end.
void efi_state_nosoftreserve(bool on) {
  efi_state.stub_options.nosoftreserve = on;
}

// ---- The option grammar ----

TEST_F(placement_test, options_set_limits_ranges_and_gigantic_pages) {
  struct option_case {
    const char* cmdline;
    uint64_t limit;
    std::vector<avoided_range> ranges;
    bool overflow;
    // hugepages= counts when the hugepagesz= before it is 1G. A later 2M cancels that,
    // default_hugepagesz= does not set it, and a count with trailing text, such as 2x, is refused
    // with a warning and leaves 0.
    uint64_t gigantic_wanted;
    const char* warning;  // printed, or null for none
  };
  const uint64_t L = PLACEMENT_LIMIT_4_LEVELS;
  // A size with $ or ! and a start gives a range to avoid, one with @ is ignored, and one with no
  // start, or a start of 0, lowers the limit: 1G$0 acts like 1G. Of several limits the lowest
  // stays, so mem=1G mem=2G gives 1 GiB. The table takes four memmap ranges; a further element in
  // the same option sets the overflow mark, while a later memmap= option leaves it clear. A mem=
  // size of 0 ends the parsing, as does a lone --.
  const option_case cases[] = {
      {"memmap=1G$0x100000000", L, {{4 * GIB, GIB}}, false, 0, nullptr},
      {"memmap=\"1G$0x100000000\"", L, {{4 * GIB, GIB}}, false, 0, nullptr},
      {"memmap=16M#32M,8M!64M", L, {{32 * MIB, 16 * MIB}, {64 * MIB, 8 * MIB}}, false, 0, nullptr},
      {"memmap=1G@0x100000000", L, {}, false, 0, nullptr},
      {"memmap=3G", 3 * GIB, {}, false, 0, nullptr},
      {"memmap=1G$0", GIB, {}, false, 0, nullptr},
      {"memmap=0", L, {}, false, 0, nullptr},
      {"memmap=exactmap,1G", L, {}, false, 0, nullptr},
      {"memmap=junk", L, {}, false, 0, nullptr},
      {"memmap", L, {}, false, 0, nullptr},
      {"memmap=1M$1G,1M$2G,1M$3G,1M$4G",
       L,
       {{GIB, MIB}, {2 * GIB, MIB}, {3 * GIB, MIB}, {4 * GIB, MIB}},
       false,
       0,
       nullptr},
      {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,2G",
       L,
       {{GIB, MIB}, {2 * GIB, MIB}, {3 * GIB, MIB}, {4 * GIB, MIB}},
       true,
       0,
       nullptr},
      {"memmap=1M$1G,1M$2G memmap=1M$3G,1M$4G memmap=1M$5G",
       L,
       {{GIB, MIB}, {2 * GIB, MIB}, {3 * GIB, MIB}, {4 * GIB, MIB}},
       false,
       0,
       nullptr},
      {"mem=2G", 2 * GIB, {}, false, 0, nullptr},
      {"mem=1G mem=2G", GIB, {}, false, 0, nullptr},
      {"mem=nopentium", L, {}, false, 0, nullptr},
      {"mem=0 mem=1G memmap=1G$4G", L, {}, false, 0, nullptr},
      {"mem", L, {}, false, 0, nullptr},
      {"quiet -- mem=1G", L, {}, false, 0, nullptr},
      {"mem=-- mem=1G", L, {}, false, 0, nullptr},  // no size: a size of 0
      {"hugepagesz=1G hugepages=2", L, {}, false, 2, nullptr},
      {"hugepages=2", L, {}, false, 0, nullptr},
      {"hugepagesz=1G hugepagesz=2M hugepages=3", L, {}, false, 0, nullptr},
      {"default_hugepagesz=1G hugepages=3", L, {}, false, 0, nullptr},
      {"hugepagesz=1G hugepagesz=1G hugepages=0x4", L, {}, false, 4, "Repeatedly set hugeTLB page size of 1G!"},
      {"hugepagesz=1G hugepages=2x", L, {}, false, 0, "Failed to parse hugepages= boot parameter"},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    // The serial text is built from the recorded writes, so a warning from the case before would
    // break the check for silence.
    cpu.writes.clear();
    parse(c.cmdline);
    EXPECT_EQ(placement.placement_limit, c.limit);
    // Stops the test on a wrong count, because the loop below compares one stored range for each
    // expected one.
    ASSERT_EQ(placement.memmap_range_count, static_cast<int>(c.ranges.size()));
    for (size_t i = 0; i < c.ranges.size(); i++) {
      EXPECT_EQ(placement.avoid[AVOID_MEMMAP_FIRST + i].start, c.ranges[i].start);
      EXPECT_EQ(placement.avoid[AVOID_MEMMAP_FIRST + i].size, c.ranges[i].size);
    }
    EXPECT_EQ(placement.memmap_overflow, c.overflow ? 1 : 0);
    EXPECT_EQ(placement.gigantic_pages_wanted, c.gigantic_wanted);
    if (c.warning)
      EXPECT_NE(serial_text().find(c.warning), std::string::npos) << serial_text();
    else
      EXPECT_EQ(serial_text(), "");
  }
}

// ---- Slot runs and the gigantic pages they leave out ----

TEST_F(placement_test, slot_runs_leave_out_the_wanted_gigantic_pages) {
  constexpr uint64_t IMAGE = 32 * MIB;
  struct run_case {
    const char* name;
    phys_region region;
    uint64_t wanted;
    std::vector<slot_run> runs;
    uint64_t wanted_after;
  };
  // A run has (size - image) / 2 MiB + 1 slots: 38 MiB with a 32 MiB image gives 4. Wanted
  // gigantic pages are taken from the lowest whole gigabytes. The region from 512 MiB to 4.5 GiB
  // holds three; two are wanted, so 1 GiB to 3 GiB is cut out, leaving a head of 241 slots and a
  // tail of 753. Each gigabyte taken lowers the wish: 5 wanted with 3 found leaves 2 for later
  // regions.
  const run_case cases[] = {
      {"exactly the image: one slot", {16 * MIB, IMAGE}, 0, {{16 * MIB, 1}}, 0},
      {"room for three more slots", {16 * MIB, IMAGE + 6 * MIB}, 0, {{16 * MIB, 4}}, 0},
      {"no whole gigabyte inside", {16 * MIB, 900 * MIB}, 1, {{16 * MIB, (900 * MIB - IMAGE) / (2 * MIB) + 1}}, 1},
      {"head and tail around two gigabytes",
       {512 * MIB, 4 * GIB},
       2,
       {{512 * MIB, (512 * MIB - IMAGE) / (2 * MIB) + 1}, {3 * GIB, (GIB + 512 * MIB - IMAGE) / (2 * MIB) + 1}},
       0},
      {"every gigabyte taken, the wish goes on", {GIB, 3 * GIB}, 5, {}, 2},
      {"a head smaller than the image is dropped", {GIB - 16 * MIB, GIB + 16 * MIB}, 1, {}, 0},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_placement();
    placement.gigantic_pages_wanted = c.wanted;
    add_slot_run(c.region, IMAGE);
    EXPECT_EQ(runs(), c.runs);
    uint64_t total = 0;
    for (const slot_run& r : c.runs)
      total += r.count;
    // The total must equal the sum of the run counts, because a slot number is drawn from the
    // total and then looked up in the runs.
    EXPECT_EQ(placement.slot_total, total);
    EXPECT_EQ(placement.gigantic_pages_wanted, c.wanted_after);
  }
}

TEST_F(placement_test, the_slot_table_holds_at_most_100_runs) {
  reset_placement();
  // Each region is exactly one image long and so gives one slot. Of 120 regions the first 100 are
  // kept, and the slot total must stop growing together with the table.
  for (uint64_t i = 0; i < 120; i++)
    add_slot_run({i * 64 * MIB, 2 * MIB}, 2 * MIB);
  EXPECT_EQ(placement.slot_run_count, SLOT_RUN_MAX);
  EXPECT_EQ(placement.slot_total, uint64_t{SLOT_RUN_MAX});
  // A true result tells the caller that the table is full and further regions are pointless; with
  // room left the same call returns false.
  EXPECT_TRUE(clip_region_to_immovable({8 * GIB, GIB}, 0, 2 * MIB));
  EXPECT_EQ(placement.slot_run_count, SLOT_RUN_MAX);
}

// ---- The scan around ranges to avoid ----

TEST_F(placement_test, the_scan_stores_what_lies_between_the_ranges_to_avoid) {
  constexpr uint64_t IMAGE = 4 * MIB;
  struct scan_case {
    const char* name;
    std::vector<avoided_range> avoid;  // from avoid[0]
    uint64_t start;
    uint64_t size;
    uint64_t minimum;
    uint64_t limit;
    std::vector<slot_run> runs;
  };
  const uint64_t L = PLACEMENT_LIMIT_4_LEVELS;
  // Slots start on 2 MiB boundaries, after the start is raised to the minimum and the end lowered
  // to the limit. Take the region 16 to 48 MiB with 24 to 25 MiB avoided: below lie 8 MiB, or (8 -
  // 4) / 2 + 1 = 3 slots; above, 25 rounds up to 26 and leaves 22 MiB, or 10 slots. The avoided
  // ranges need not be sorted, and empty ones are passed over. If start plus size wraps, the range
  // reaches to the top of the address space, so nothing above it is used.
  const scan_case cases[] = {
      {"nothing in the way", {}, 16 * MIB, 16 * MIB, 0, L, {{16 * MIB, 7}}},
      {"an unaligned start rounds up", {}, 17 * MIB, 16 * MIB, 0, L, {{18 * MIB, 6}}},
      {"the minimum raises the start", {}, 0, 32 * MIB, 24 * MIB, L, {{24 * MIB, 3}}},
      {"the limit lowers the end", {}, 16 * MIB, 64 * MIB, 0, 24 * MIB, {{16 * MIB, 3}}},
      {"a range in the middle", {{24 * MIB, MIB}}, 16 * MIB, 32 * MIB, 0, L, {{16 * MIB, 3}, {26 * MIB, 10}}},
      {"the lowest of two overlaps first",
       {{40 * MIB, MIB}, {0, 0}, {24 * MIB, MIB}},
       16 * MIB,
       32 * MIB,
       0,
       L,
       {{16 * MIB, 3}, {26 * MIB, 6}, {42 * MIB, 2}}},
      {"a gap smaller than the image is skipped", {{18 * MIB, MIB}}, 16 * MIB, 16 * MIB, 0, L, {{20 * MIB, 5}}},
      {"a range over the whole region", {{0, GIB}}, 16 * MIB, 16 * MIB, 0, L, {}},
      {"a wrapping range ends at the top", {{20 * MIB, UINT64_MAX}}, 16 * MIB, 16 * MIB, 0, L, {{16 * MIB, 1}}},
      {"memmap= ranges count",
       {{}, {}, {}, {}, {24 * MIB, MIB}},
       16 * MIB,
       16 * MIB,
       0,
       L,
       {{16 * MIB, 3}, {26 * MIB, 2}}},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_placement(c.limit);
    // Writes the table directly, without the option parser. Empty elements keep their index, so
    // the memmap case puts its range in avoid[4].
    for (size_t i = 0; i < c.avoid.size(); i++)
      placement.avoid[i] = c.avoid[i];
    scan_region_for_slots(c.start, c.size, c.minimum, IMAGE);
    EXPECT_EQ(runs(), c.runs);
  }
}

// Every node of the chain, and the block an indirect node names, is kept out; a chain that loops
// ends at the walk's bound.
TEST_F(placement_test, extra_data_nodes_and_indirect_blocks_are_avoided) {
  // The fields after the header take 4 + 4 + 8 + 8 = 24 bytes, the length given in the first node
  // below.
  struct alignas(8) indirect_node {
    extra_data_node header;
    uint32_t type;
    uint32_t reserved;
    uint64_t length;
    uint64_t address;
  };
  // Host addresses stand for physical ones here, and static storage keeps the nodes at fixed
  // addresses while the chain is walked.
  static indirect_node nodes[2];
  uint64_t first = reinterpret_cast<uintptr_t>(&nodes[0]);
  // Far enough from the nodes to need a gap of its own. The test uses the address for comparison
  // and puts nothing there.
  uint64_t block = first + 64 * MIB;
  nodes[0] = {{reinterpret_cast<uintptr_t>(&nodes[1]), EXTRA_DATA_INDIRECT, 24}, EXTRA_DATA_PCI_ROM, 0, MIB, block};
  // The second node points back at the first.
  nodes[1] = {{first, EXTRA_DATA_CC_BLOB, 8}, 0, 0, 0, 0};
  page.setup_header.extra_data_head = first;

  // The first node then lies 16 to 18 MiB into the region and the block 80 to 82 MiB into it, so
  // there is free room before, between and after them.
  uint64_t base = (first & ~(2 * MIB - 1)) - 16 * MIB;
  // Addresses of a 64-bit host process can lie above the limit for four levels, which would leave
  // the scan with no slots at all.
  reset_placement(PLACEMENT_LIMIT_5_LEVELS);
  scan_region_for_slots(base, 128 * MIB, 0, 2 * MIB);
  ASSERT_GE(placement.slot_run_count, 2u);
  for (const slot_run& r : runs()) {
    // The last slot starts at count - 1 steps and covers one more, so the run occupies count times
    // 2 MiB.
    uint64_t end = r.start + r.count * 2 * MIB;  // the image is one slot long
    for (const uint64_t held : {first, uint64_t{reinterpret_cast<uintptr_t>(&nodes[1])}, block})
      EXPECT_FALSE(held >= r.start && held < end) << std::hex << held << " in a run from " << r.start;
  }
  // The block's 1 MiB is out: the slot below it ends before it, the next starts after it.
  EXPECT_EQ(slot_address(placement.slot_total - 1), base + 126 * MIB);
}

TEST_F(placement_test, immovable_memory_narrows_the_regions) {
  const phys_region fixed[] = {{0, 20 * MIB}, {30 * MIB, 4 * MIB}, {64 * MIB, 64 * MIB}};
  reset_placement();
  placement.immovable_ranges = fixed;
  placement.immovable_count = 3;
  // The region 16 to 96 MiB is cut to its overlap with each fixed range: 16 to 20, 30 to 34 and 64
  // to 96 MiB. With a 4 MiB image these hold 1, 1 and (32 - 4) / 2 + 1 = 15 slots. False means the
  // slot table still has room.
  EXPECT_FALSE(clip_region_to_immovable({16 * MIB, 80 * MIB}, 0, 4 * MIB));
  EXPECT_EQ(runs(), (std::vector<slot_run>{{16 * MIB, 1}, {30 * MIB, 1}, {64 * MIB, 15}}));
}

// ---- The slot walk ----

TEST_F(placement_test, the_walk_counts_slots_through_the_runs) {
  reset_placement();
  add_slot_run({16 * MIB, 8 * MIB}, 4 * MIB);   // 3 slots
  add_slot_run({256 * MIB, 2 * MIB}, 2 * MIB);  // 1 slot
  add_slot_run({GIB, 12 * MIB}, 2 * MIB);       // 6 slots
  // Slots are numbered on through the runs: 0 to 2 in the first, 3 in the second, 4 to 9 in the
  // third. Slot 9 is therefore step 5 of the last run, 10 MiB above its start. Slot 10 lies past
  // the end and gives 0, which stands for no address.
  const std::pair<uint64_t, uint64_t> walks[] = {
      {0, 16 * MIB}, {2, 20 * MIB}, {3, 256 * MIB}, {4, GIB}, {9, GIB + 10 * MIB}, {10, 0},
  };
  EXPECT_EQ(placement.slot_total, 10u);
  for (const auto& [slot, address] : walks)
    EXPECT_EQ(slot_address(slot), address) << slot;
}

// ---- Regions from the page ----

struct efi_map_fixture {
  // Descriptors lie stride bytes apart, as in a map from firmware, whose descriptors may be longer
  // than the structure.
  std::vector<uint8_t> bytes;
  uint32_t stride;

  explicit efi_map_fixture(uint32_t descriptor_size = 48) : stride(descriptor_size) {}
  // Takes a size in bytes and stores 4 KiB pages. The padding is 0xcc, so a walk that steps by the
  // structure's size instead of the stride reads junk. A stride below the structure's size cuts
  // the descriptor short.
  void add(uint32_t type, uint64_t start, uint64_t bytes_size, uint64_t attribute) {
    efi_memory_descriptor d{type, start, 0, bytes_size / 4096, attribute};
    size_t at = bytes.size();
    bytes.resize(at + stride, 0xcc);
    std::memcpy(bytes.data() + at, &d, sizeof d < stride ? sizeof d : stride);
  }
  // The page stores the map's address in two 32-bit halves, and that address points into this
  // object. No descriptor may be added afterwards, since the vector could move, and the object has
  // to outlive the collection of regions.
  void hand_to(boot_param_page& page, uint32_t signature, uint32_t size_override = 0) {
    efi_handoff_info& info = page.efi_handoff;
    uint64_t address = reinterpret_cast<uintptr_t>(bytes.data());
    info.loader_signature = signature;
    info.memory_descriptor_size = stride;
    info.memory_map_address = static_cast<uint32_t>(address);
    info.memory_map_address_high = static_cast<uint32_t>(address >> 32);
    info.memory_map_size = size_override ? size_override : static_cast<uint32_t>(bytes.size());
  }
};

TEST_F(placement_test, regions_come_from_the_efi_map_when_the_page_names_one) {
  // Attribute bits defined by UEFI: bit 16 marks more reliable memory, bit 18 specific-purpose
  // memory.
  constexpr uint64_t RELIABLE = 0x10000;
  constexpr uint64_t SPECIFIC = 0x40000;
  struct map_case {
    const char* name;
    uint32_t stride;
    std::vector<efi_memory_descriptor> descriptors;  // NumberOfPages in bytes here
    uint32_t signature;
    bool no_soft_reserve;
    std::vector<slot_run> runs;
  };
  // Each page also has an e820 entry of 4 MiB at 256 MiB, which tells the sources apart: a run
  // there means the table was used. The descriptor size of 24 expects no runs at all, so a map
  // with the right signature but too small a stride does not fall back to e820. With a 2 MiB
  // image, 4 MiB give (4 - 2) / 2 + 1 = 2 slots.
  const map_case cases[] = {
      {"conventional and unaccepted memory",
       48,
       {{EfiConventionalMemory, 16 * MIB, 0, 4 * MIB, 0},
        {EfiBootServicesData, 32 * MIB, 0, 4 * MIB, 0},
        {EfiUnacceptedMemoryType, 64 * MIB, 0, 4 * MIB, 0}},
       EFI_LOADER_SIGNATURE_64,
       false,
       {{16 * MIB, 2}, {64 * MIB, 2}}},
      {"only the more reliable memory when some is marked",
       40,
       {{EfiConventionalMemory, 16 * MIB, 0, 4 * MIB, 0}, {EfiConventionalMemory, 64 * MIB, 0, 4 * MIB, RELIABLE}},
       EFI_LOADER_SIGNATURE_32,
       false,
       {{64 * MIB, 2}}},
      {"specific-purpose memory stays out",
       48,
       {{EfiConventionalMemory, 16 * MIB, 0, 4 * MIB, SPECIFIC}, {EfiConventionalMemory, 64 * MIB, 0, 4 * MIB, 0}},
       EFI_LOADER_SIGNATURE_64,
       false,
       {{64 * MIB, 2}}},
      {"unless efi=nosoftreserve",
       48,
       {{EfiConventionalMemory, 16 * MIB, 0, 4 * MIB, SPECIFIC}},
       EFI_LOADER_SIGNATURE_64,
       true,
       {{16 * MIB, 2}}},
      {"a descriptor size below 40 skips the map",
       24,
       {{EfiConventionalMemory, 16 * MIB, 0, 4 * MIB, 0}},
       EFI_LOADER_SIGNATURE_64,
       false,
       {}},
      {"another signature: the e820 table",
       48,
       {{EfiConventionalMemory, 16 * MIB, 0, 4 * MIB, 0}},
       0x34364c46,
       false,
       {{256 * MIB, 2}}},
  };
  for (const map_case& c : cases) {
    SCOPED_TRACE(c.name);
    efi_map_fixture map(c.stride);
    for (const efi_memory_descriptor& d : c.descriptors)
      map.add(d.Type, d.PhysicalStart, d.NumberOfPages, d.Attribute);
    page = {};
    map.hand_to(page, c.signature);
    add_e820(256 * MIB, 4 * MIB);
    efi_state_nosoftreserve(c.no_soft_reserve);
    reset_placement();
    collect_placement_regions(0, 2 * MIB);
    EXPECT_EQ(runs(), c.runs);
  }
  efi_state_nosoftreserve(false);
}

// The first type-10 record's ranges, and nothing else; a record without ranges leaves the choice
// to the e820 table, and one too short to name its array names nothing.
TEST_F(placement_test, regions_come_from_the_first_placement_record) {
  // The address and size end 32 bytes after the header, so a length of 0x20 is the least that
  // covers both; 0x18 stops before the size.
  struct alignas(8) ranges_node {
    extra_data_node header;
    uint8_t unused[16];
    uint64_t address;
    uint64_t bytes;
  };
  static const phys_region ranges[] = {{16 * MIB, 4 * MIB}, {64 * MIB, 2 * MIB}};
  struct record_case {
    const char* name;
    uint32_t type;  // of the first node
    uint32_t length;
    uint64_t bytes;
    bool loops;  // the first node names itself as the next
    std::vector<slot_run> runs;
  };
  // The array has two ranges of 16 bytes. A size of 31 bytes holds one whole range, so the second
  // is not used. Runs at 256 MiB show that the e820 table was read instead.
  const record_case cases[] = {
      {"two ranges", EXTRA_DATA_PLACEMENT_RANGES, 0x20, sizeof ranges, false, {{16 * MIB, 2}, {64 * MIB, 1}}},
      {"the size counts whole ranges", EXTRA_DATA_PLACEMENT_RANGES, 0x20, sizeof ranges - 1, false, {{16 * MIB, 2}}},
      {"no ranges: the e820 table, the later record unread",
       EXTRA_DATA_PLACEMENT_RANGES,
       0x20,
       0,
       false,
       {{256 * MIB, 1}}},
      {"too short to name the array: the e820 table",
       EXTRA_DATA_PLACEMENT_RANGES,
       0x18,
       sizeof ranges,
       false,
       {{256 * MIB, 1}}},
      {"the first record of its kind after another node",
       EXTRA_DATA_CC_BLOB,
       0x20,
       0,
       false,
       {{16 * MIB, 2}, {64 * MIB, 1}}},
      {"a chain that loops ends: the e820 table", EXTRA_DATA_CC_BLOB, 0x20, 0, true, {{256 * MIB, 1}}},
  };
  for (const record_case& c : cases) {
    SCOPED_TRACE(c.name);
    static ranges_node first;
    static ranges_node second;
    // The second node is complete in each case. If the search went on after an empty or short
    // first record, its ranges would appear in place of the e820 run.
    second = {{0, EXTRA_DATA_PLACEMENT_RANGES, 0x20}, {}, reinterpret_cast<uintptr_t>(ranges), sizeof ranges};
    first = {{c.loops ? reinterpret_cast<uintptr_t>(&first) : reinterpret_cast<uintptr_t>(&second), c.type, c.length},
             {},
             reinterpret_cast<uintptr_t>(ranges),
             c.bytes};
    // Clearing the page also removes the e820 entry of the case before.
    page = {};
    page.setup_header.extra_data_head = reinterpret_cast<uintptr_t>(&first);
    add_e820(256 * MIB, 2 * MIB);
    reset_placement();
    collect_placement_regions(0, 2 * MIB);
    EXPECT_EQ(runs(), c.runs);
  }
}

TEST_F(placement_test, the_e820_table_gives_its_ram_and_its_count_is_clamped) {
  // Lies wholly below the 2 MiB minimum passed to the collection, so this RAM gives no slot; the
  // reserved entry after it gives none because of its type.
  add_e820(0, 640 * 1024);
  add_e820(16 * MIB, 4 * MIB, E820_TYPE_RESERVED);
  add_e820(32 * MIB, 4 * MIB);
  // Beyond the 128 entries the bytes after the table read as one more RAM entry.
  page.memory_range_count = 0xff;
  e820_entry beyond{128 * MIB, 64 * MIB, E820_TYPE_RAM};
  // The table starts at 0x2d0 in the page. If the count of 255 were believed, this entry after the
  // 128th would add a run at 128 MiB.
  std::memcpy(reinterpret_cast<uint8_t*>(&page) + 0x2d0 + 128 * sizeof(e820_entry), &beyond, sizeof beyond);
  reset_placement();
  collect_placement_regions(2 * MIB, 2 * MIB);
  EXPECT_EQ(runs(), (std::vector<slot_run>{{32 * MIB, 2}}));
}

// ---- The whole choice ----

TEST_F(placement_test, nokaslr_or_no_command_line_leaves_everything) {
  const char* const lines[] = {"quiet nokaslr", nullptr};
  for (const char* line : lines) {
    SCOPED_TRACE(line ? line : "(none)");
    cpu.writes.clear();
    // A cleared page has no command line address, which is the second case. It is treated like
    // nokaslr, message included.
    page = {};
    if (line)
      set_cmdline(line);
    uint64_t output = 16 * MIB;
    uint64_t virtual_offset = 16 * MIB;
    pick_kernel_placement(0x100000, 0x10000, &output, 32 * MIB, &virtual_offset);
    EXPECT_EQ(output, 16 * MIB);
    EXPECT_EQ(virtual_offset, 16 * MIB);
    // The flag that tells the kernel its address was randomised must stay clear when nothing was
    // moved.
    EXPECT_EQ(page.setup_header.load_flags, 0);
    EXPECT_EQ(serial_text(), "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n");
  }
}

TEST_F(placement_test, the_kernel_lands_in_a_free_slot_that_avoids_what_the_boot_needs) {
  constexpr uint64_t IMAGE = 32 * MIB;
  // RAM from 1 MiB to 1 GiB; the compressed image, the initrd and a memmap= range inside it.
  add_e820(MIB, GIB - MIB);
  // The footprint counts from the image's address, so 16 + 48 = 64 MiB is the lowest output the
  // checks below allow.
  page.setup_header.unpacked_footprint = 48 * MIB;
  page.setup_header.initrd_address = 300 * MIB;
  page.setup_header.initrd_size = 10 * MIB;
  set_cmdline("console=ttyS0 memmap=100M$600M");
  std::vector<uint64_t> values;
  // Multiplying by an odd number gives 64 different values, enough for two draws, one physical and
  // one virtual, in each of the 32 rounds.
  for (uint64_t i = 0; i < 64; i++)
    values.push_back(i * 0x9e3779b97f4a7c15);
  offer_rdrand(values);

  std::set<uint64_t> chosen;
  for (int i = 0; i < 32; i++) {
    reset_placement();
    uint64_t output = 16 * MIB;
    uint64_t virtual_offset = 16 * MIB;
    pick_kernel_placement(16 * MIB, 8 * MIB, &output, IMAGE, &virtual_offset);
    SCOPED_TRACE(output);
    EXPECT_EQ(output % (2 * MIB), 0u);
    EXPECT_GE(output, 16 * MIB + 48 * MIB);  // past the image's footprint
    EXPECT_LE(output + IMAGE, GIB);
    // The kernel may end exactly where a kept range starts, or start exactly where it ends: 268
    // MiB and 310 MiB are both allowed around the initrd.
    EXPECT_TRUE(output + IMAGE <= 300 * MIB || output >= 310 * MIB);
    EXPECT_TRUE(output + IMAGE <= 600 * MIB || output >= 700 * MIB);
    EXPECT_EQ(virtual_offset % (2 * MIB), 0u);
    EXPECT_GE(virtual_offset, 16 * MIB);
    EXPECT_LE(virtual_offset + IMAGE, GIB);
    chosen.insert(output);
  }
  // A fixed address could meet all the range checks above, so this shows that the random value
  // really moves the kernel.
  EXPECT_GT(chosen.size(), 1u);
  EXPECT_EQ(page.setup_header.load_flags, LOAD_FLAG_RANDOMISED);
  EXPECT_EQ(serial_text(), "");
  // The command line and the page are kept out too.
  EXPECT_EQ(placement.avoid[AVOID_CMDLINE].start, reinterpret_cast<uintptr_t>(cmdline.c_str()));
  // The terminating null belongs to the range to keep, hence one byte more than the text.
  EXPECT_EQ(placement.avoid[AVOID_CMDLINE].size, cmdline.size() + 1);
  EXPECT_EQ(placement.avoid[AVOID_BOOT_PAGE].start, reinterpret_cast<uintptr_t>(&page));
  EXPECT_EQ(placement.avoid[AVOID_BOOT_PAGE].size, 4096u);
  // The working copy of the command line must be given back to the heap in each round; a leaked
  // block would still be counted here.
  EXPECT_EQ(decompressor_state.bump_heap.live_blocks, 0u);
}

TEST_F(placement_test, limits_from_the_command_line_and_the_paging_depth) {
  constexpr uint64_t IMAGE = 32 * MIB;
  // highest_end is the bound for the end of the image, not its start; 0 marks a case where no
  // physical address may be chosen.
  struct limit_case {
    const char* cmdline;
    bool five_levels;
    uint64_t ram_start;
    uint64_t ram_size;
    uint64_t lowest;
    uint64_t highest_end;
  };
  // The RAM at 2^46 is out of reach with four levels and usable with five, so the same command
  // line gives opposite results. In the memmap case the RAM runs from 3 to 6 GiB with 4 to 5 GiB
  // kept out, which leaves a gigabyte on each side.
  const limit_case cases[] = {
      {"mem=2G", false, 0, 8 * GIB, 16 * MIB, 2 * GIB},
      {"memmap=1G$0x100000000", false, 3 * GIB, 3 * GIB, 3 * GIB, 6 * GIB},
      {"hugepagesz=1G hugepages=2", false, 16 * MIB, 4 * GIB - 16 * MIB, 16 * MIB, 4 * GIB},
      {"quiet", false, uint64_t{1} << 46, GIB, 0, 0},
      {"quiet", true, uint64_t{1} << 46, GIB, uint64_t{1} << 46, (uint64_t{1} << 46) + GIB},
  };
  std::vector<uint64_t> values;
  for (uint64_t i = 1; i <= 200; i++)
    values.push_back(i * 0xd1b54a32d192ed03);
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    page = {};
    add_e820(c.ram_start, c.ram_size);
    set_cmdline(c.cmdline);
    cpu.cr4 = c.five_levels ? 0x20 | CR4_LA57 : 0x20;
    // Forgets the cached probe, so the CPUID leaves are read again for this case.
    cpu_features = {};
    offer_rdrand(values);
    for (int i = 0; i < 16; i++) {
      // This sets the limit for four levels even in the five-level case. The choice itself has to
      // raise it after looking at CR4.
      reset_placement();
      uint64_t output = 16 * MIB;
      uint64_t virtual_offset = 16 * MIB;
      pick_kernel_placement(0x100000, 0x10000, &output, IMAGE, &virtual_offset);
      // With no usable region the output keeps the value passed in.
      if (c.highest_end == 0) {
        EXPECT_EQ(output, 16 * MIB);
        continue;
      }
      EXPECT_GE(output, c.lowest);
      EXPECT_LE(output + IMAGE, c.highest_end);
      if (std::string(c.cmdline).find("memmap") != std::string::npos)
        EXPECT_TRUE(output + IMAGE <= 4 * GIB || output >= 5 * GIB) << std::hex << output;
      if (std::string(c.cmdline).find("hugepages") != std::string::npos)
        // The first two whole gigabytes, [1 GiB, 3 GiB), are set aside.
        EXPECT_TRUE(output + IMAGE <= GIB || output >= 3 * GIB) << std::hex << output;
    }
  }
}

TEST_F(placement_test, without_a_region_physical_placement_is_off_and_virtual_still_moves) {
  struct off_case {
    const char* name;
    const char* cmdline;
    const char* warnings;
  };
  // In the first row the scan runs and finds no slot, so the invalid address is reported as well.
  // A fifth memmap range, or a limit of 32 MiB that cannot hold 16 MiB plus the image, rules out
  // physical placement with the one message.
  const off_case cases[] = {
      {"no region large enough", "quiet",
       "\r\n\r\nInvalid physical address chosen!\r\n\r\n\r\n\r\n\r\nPhysical KASLR disabled: no suitable memory "
       "region!\r\n\r\n"},
      {"a fifth memmap= range", "memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G",
       "\r\n\r\nPhysical KASLR disabled: no suitable memory region!\r\n\r\n"},
      {"a limit below the minimum and the image", "mem=32M",
       "\r\n\r\nPhysical KASLR disabled: no suitable memory region!\r\n\r\n"},
  };
  // The image is 78 MiB, larger than the 16 MiB of RAM the page offers.
  constexpr uint64_t IMAGE = 0x4e00000;
  for (const off_case& c : cases) {
    SCOPED_TRACE(c.name);
    page = {};
    add_e820(16 * MIB, 16 * MIB);
    set_cmdline(c.cmdline);
    cpu.writes.clear();
    offer_rdrand({0x123456789abcdef});
    reset_placement();
    uint64_t output = 16 * MIB;
    uint64_t virtual_offset = 16 * MIB;
    pick_kernel_placement(0x100000, 0x10000, &output, IMAGE, &virtual_offset);
    EXPECT_EQ(output, 16 * MIB);
    EXPECT_EQ(serial_text(), c.warnings);
    EXPECT_EQ(virtual_offset % (2 * MIB), 0u);
    EXPECT_GE(virtual_offset, 16 * MIB);
    // The top bound keeps the image's end within 1 GiB: (1008 - 78) / 2 = 465 steps of 2 MiB above
    // 16 MiB put the highest offset at 946 MiB, and 946 + 78 = 1024.
    EXPECT_LE(virtual_offset, 16 * MIB + ((0x3f000000 - IMAGE) >> 21) * 2 * MIB);
  }
}

TEST_F(placement_test, a_region_of_exactly_the_image_is_the_one_slot) {
  // Region and image are both 32 MiB, so there is one slot. Whatever random value is drawn, the
  // result is 64 MiB, and no random source has to be set up.
  add_e820(64 * MIB, 32 * MIB);
  set_cmdline("quiet");
  uint64_t output = 16 * MIB;
  uint64_t virtual_offset = 16 * MIB;
  pick_kernel_placement(0x100000, 0x10000, &output, 32 * MIB, &virtual_offset);
  EXPECT_EQ(output, 64 * MIB);
  EXPECT_EQ(serial_text(), "");
}

TEST_F(placement_test, the_command_line_copy_needs_the_heap) {
  // EXPECT_EXIT matches its text against standard error of a child process, so the serial output
  // has to be mirrored there.
  use_mirrored_serial();
  set_cmdline("quiet");
  // A heap of 64 bytes is expected to be too small for the copy, even with this short command
  // line.
  alignas(8) static uint8_t small[64];
  decompressor_state.bump_heap = {small, small + sizeof small, nullptr, 0};
  uint64_t output = 16 * MIB;
  uint64_t virtual_offset = 16 * MIB;
  // The failed allocation halts the simulated machine, which ends the child process with the
  // expected exit code and leaves this one running.
  EXPECT_EXIT(pick_kernel_placement(0x100000, 0x10000, &output, 32 * MIB, &virtual_offset),
              testing::ExitedWithCode(SIM_HALT_EXIT), "Failed to allocate space for tmp_cmdline");
}

// ---- CPU features ----

TEST_F(placement_test, the_feature_record_comes_from_the_fpu_probe_and_cpuid) {
  struct probe_case {
    const char* name;
    std::map<std::pair<uint32_t, uint32_t>, cpuid_result> leaves;
    // A status of 0 and a control word of 0x37f are what FNINIT leaves in a working FPU; 0xffff in
    // both stands for no answer.
    uint16_t fpu_status;
    uint16_t fpu_control;
    int family;
    int model;
    std::map<int, uint32_t> words;  // the non-zero ones
  };
  // In 0x000906ea the family is 6 and the model joins the extended digit 9 with the digit e to
  // 0x9e. For family 5 the extended digit is ignored, so 0x000f0543 gives model 4. Leaves above
  // the reported maximum do not count: leaf 7 is filled in the family 5 row and word 16 still
  // stays 0. An extended maximum of 0x90000000 is not plausible, so its leaf is ignored too.
  const probe_case cases[] = {
      {"family 6 with leaves 1, 7 and the extended leaf",
       {{{0, 0}, {7, 0x756e6547, 0x6c65746e, 0x49656e69}},
        {{1, 0}, {0x000906ea, 0, 0x7ffafbff, 0xbfebfbff}},
        {{7, 0}, {0, 0, 0x00010000, 0}},
        {{0x80000000, 0}, {0x80000008, 0, 0, 0}},
        {{0x80000001, 0}, {0, 0, 0x121, 0x2c100800}}},
       0,
       0x37f,
       6,
       0x9e,
       {{0, 0xbfebfbff}, {1, 0x2c100800}, {4, 0x7ffafbff}, {6, 0x121}, {16, 0x10000}}},
      {"family 5: no extended model; no leaf 7 below it",
       {{{0, 0}, {1, 0, 0, 0}}, {{1, 0}, {0x000f0543, 0, 0, 0x11}}, {{7, 0}, {0, 0, 0xffff, 0}}},
       0,
       0x37f,
       5,
       4,
       {{0, 0x11}}},
      {"no basic leaves: the probe's FPU bit", {}, 0, 0x37f, 0, 0, {{0, 1}}},
      {"no FPU answers", {}, 0xffff, 0xffff, 0, 0, {}},
      {"an extended maximum out of range",
       {{{0x80000000, 0}, {0x90000000, 0, 0, 0}}, {{0x80000001, 0}, {0, 0, 1, 1}}},
       0xffff,
       0xffff,
       0,
       0,
       {}},
  };
  for (const probe_case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu.cpuid_leaves = c.leaves;
    cpu.fpu_status = c.fpu_status;
    cpu.fpu_control = c.fpu_control;
    cpu.cr0 = 0x8000001d;  // TS and EM set: the probe clears both
    cpu_features = {};
    probe_cpu_features();
    EXPECT_EQ(cpu.cr0, 0x80000011u);
    EXPECT_EQ(cpu_features.probed, 1);
    EXPECT_EQ(cpu_features.family, c.family);
    // The level follows the family, also when both are 0 because CPUID has no basic leaves.
    EXPECT_EQ(cpu_features.level, c.family);
    EXPECT_EQ(cpu_features.model, c.model);
    // Goes through the whole array, so a bit stored in a word the case does not name fails as
    // well.
    for (int w = 0; w < CPU_FEATURE_WORD_COUNT; w++)
      EXPECT_EQ(cpu_features.words[w], c.words.count(w) ? c.words.at(w) : 0u) << "word " << w;
  }
}

TEST_F(placement_test, feature_lookups_probe_once) {
  cpu.cpuid_leaves[{0, 0}] = {1, 0x756e6547, 0x6c65746e, 0x49656e69};
  cpu.cpuid_leaves[{1, 0}] = {0x600, 0, LEAF1_ECX_RDRAND, LEAF1_EDX_TSC};
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
  EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_TSC));
  // Bit 1 of word 0 is clear in this leaf, so the lookup must pick out the single bit and not just
  // find the word non-zero.
  EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_FPU + 1));
  // The first number past the last word must give false without reading beyond the array.
  EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_WORD_COUNT * 32));
  // Four lookups, one probe: the first one fills the record and the rest use it.
  EXPECT_EQ(cpu.fpu_probes, 1u);
  // The vendor text is stored in the order EBX, EDX, ECX, which differs from the order of the
  // registers in the leaf above.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cpu_features.vendor), 12), "GenuineIntel");
  cpuid_result r = cpuid_query(1, 0);
  EXPECT_EQ(r.ecx, LEAF1_ECX_RDRAND);
}

// ---- The random value ----

TEST_F(placement_test, the_random_value_takes_rdrand_then_the_tsc_and_the_timer_only_without_both) {
  struct source_case {
    const char* name;
    uint32_t leaf1_ecx;
    uint32_t leaf1_edx;
    // An empty optional is an attempt on which RDRAND delivers nothing; an exhausted list acts the
    // same way.
    std::vector<std::optional<uint64_t>> rdrand;
    uint64_t rdrand_attempts;
    uint64_t tsc_reads;
    bool timer;
  };
  const std::optional<uint64_t> fail;
  // RDRAND is retried until it delivers: two failures and then 7 make three attempts. The time
  // stamp counter is mixed in when present, even after RDRAND succeeded. The timer is used when
  // neither source gave anything, which includes an RDRAND that fails RDRAND_ATTEMPTS times on a
  // CPU without the counter.
  const source_case cases[] = {
      {"RDRAND and TSC", LEAF1_ECX_RDRAND, LEAF1_EDX_TSC, {fail, fail, 7}, 3, 1, false},
      {"RDRAND alone", LEAF1_ECX_RDRAND, 0, {5}, 1, 0, false},
      {"RDRAND that always fails, no TSC", LEAF1_ECX_RDRAND, 0, {}, RDRAND_ATTEMPTS, 0, true},
      {"TSC alone", 0, LEAF1_EDX_TSC, {}, 0, 1, false},
      {"neither", 0, 0, {}, 0, 0, true},
  };
  for (const source_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the features of the first case would stay cached and later rows would test the
    // same sources again.
    cpu_features = {};
    cpu.cpuid_leaves[{0, 0}] = {1, 0, 0, 0};
    cpu.cpuid_leaves[{1, 0}] = {0x600, 0, c.leaf1_ecx, c.leaf1_edx};
    cpu.rdrand_results.assign(c.rdrand.begin(), c.rdrand.end());
    cpu.rdrand_attempts = 0;
    cpu.tsc_reads = 0;
    cpu.writes.clear();
    // Status 0: a loaded count, 0x1234.
    cpu.port_read_queue[0x40] = {0x00, 0x34, 0x12};
    boot_random_u64("Physical");
    EXPECT_EQ(cpu.rdrand_attempts, c.rdrand_attempts);
    EXPECT_EQ(cpu.tsc_reads, c.tsc_reads);
    // 0xc2 is the timer's read-back command for the status and count of channel 0. One command is
    // enough here, because the status already shows a loaded count.
    EXPECT_EQ(cpu.written_to(0x43), c.timer ? std::vector<uint16_t>{0xc2} : std::vector<uint16_t>{});
  }
}

TEST_F(placement_test, the_timer_is_read_again_while_its_count_is_not_loaded_but_not_for_ever) {
  // Null count twice, then a loaded count; then a timer that never loads one (no device: 0xff).
  cpu.port_read_queue[0x40] = {0x40, 0, 0, 0x40, 0, 0, 0x00, 0x34, 0x12};
  boot_random_u64("Physical");
  // Each round takes three bytes, the status and the two halves of the count. Bit 6 of the status,
  // 0x40, marks a count not yet loaded, so nine bytes make three commands.
  EXPECT_EQ(cpu.written_to(0x43).size(), 3u);
  cpu.writes.clear();
  boot_random_u64("Physical");
  // 0xff has bit 6 set too, so an absent timer looks like one that never loads; the bound on
  // attempts is what ends the loop.
  EXPECT_EQ(cpu.written_to(0x43).size(), static_cast<size_t>(PIT_READ_ATTEMPTS));
}

// The value depends on the page, each source and nothing else: not on the label.
TEST_F(placement_test, the_random_value_mixes_the_page_and_the_sources) {
  cpu.cpuid_leaves[{0, 0}] = {1, 0, 0, 0};
  cpu.cpuid_leaves[{1, 0}] = {0x600, 0, LEAF1_ECX_RDRAND, LEAF1_EDX_TSC};
  // Sets both sources afresh for each call, since a delivered RDRAND value is used up. Two calls
  // with equal arguments therefore differ only if the page does.
  auto value = [&](uint64_t rdrand, uint64_t tsc) {
    cpu.rdrand_results = {rdrand};
    cpu.tsc = tsc;
    return boot_random_u64("Virtual");
  };
  uint64_t base = value(1, 2);
  // Equal inputs must give equal results, or the inequalities below would prove nothing about the
  // input that was changed.
  EXPECT_EQ(value(1, 2), base);
  cpu.rdrand_results = {1};
  cpu.tsc = 2;
  EXPECT_EQ(boot_random_u64("Physical"), base);
  EXPECT_NE(value(3, 2), base);
  EXPECT_NE(value(1, 3), base);
  page.setup_header.initrd_size = 1;
  EXPECT_NE(value(1, 2), base);
  // The page's last word counts too.
  page.setup_header.initrd_size = 0;
  // The initrd size is back at 0, so the last byte is the one difference from the page behind the
  // base value. A hash that stopped a word early would miss it.
  reinterpret_cast<uint8_t*>(&page)[4095] = 1;
  EXPECT_NE(value(1, 2), base);
}

}  // namespace
