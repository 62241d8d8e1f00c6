#include "kernel/decompressor/memory-acceptance.h"

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/tdx-guest.h"
#include "test/sim-cpu/tdx-module.h"
#include "test/unit/kernel/kernel-test-env.h"

namespace {

constexpr uint64_t MIB = 1024 * 1024;
constexpr uint64_t GIB = 1024 * MIB;

// A table with its bitmap, 8-byte aligned as the firmware's pool is.
struct table_bytes {
  std::vector<uint64_t> words;
  unaccepted_memory_table* table;

  table_bytes(uint64_t base, uint64_t bitmap_bytes, uint32_t unit = UNACCEPTED_UNIT_SIZE)
      : words(3 + (bitmap_bytes + 7) / 8) {
    table = reinterpret_cast<unaccepted_memory_table*>(words.data());
    *table = {UNACCEPTED_TABLE_VERSION, unit, base, bitmap_bytes};
  }
  void set(std::initializer_list<uint64_t> units) {
    for (uint64_t u : units)
      bitmap_set_run(table->bitmap, u, 1);
  }
};

class memory_acceptance : public kernel_test {
 protected:
  sim_tdx_module module;

  memory_acceptance() { make_trust_domain(cpu); }
};

// The naive model: one bool per bit.
struct bit_model {
  std::vector<bool> bits;
  uint64_t next(uint64_t limit, uint64_t from, bool value) const {
    for (uint64_t n = from; n < limit; n++)
      if (bits[n] == value)
        return n;
    return limit;
  }
};

TEST_F(memory_acceptance, bitmap_operations_match_a_naive_model) {
  constexpr uint64_t BITS = 300;
  std::vector<uint8_t> bitmap(BITS / 8 + 1, 0);
  bit_model model{std::vector<bool>(bitmap.size() * 8, false)};
  std::mt19937_64 random(18);
  for (int round = 0; round < 4000; round++) {
    uint64_t first = random() % BITS;
    uint64_t count = random() % (BITS - first + 1);
    if (random() % 2) {
      bitmap_set_run(bitmap.data(), first, count);
      for (uint64_t n = first; n < first + count; n++)
        model.bits[n] = true;
    } else {
      bitmap_clear_run(bitmap.data(), first, count);
      for (uint64_t n = first; n < first + count; n++)
        model.bits[n] = false;
    }
    uint64_t limit = random() % (BITS + 1);
    uint64_t from = random() % (BITS + 2);
    ASSERT_EQ(bitmap_next_set(bitmap.data(), limit, from), model.next(limit, from, true)) << round;
    ASSERT_EQ(bitmap_next_clear(bitmap.data(), limit, from), model.next(limit, from, false)) << round;
  }
  for (uint64_t n = 0; n < bitmap.size() * 8; n++)
    ASSERT_EQ(((bitmap[n / 8] >> (n % 8)) & 1) != 0, model.bits[n]) << n;
}

TEST_F(memory_acceptance, bit_order_is_that_of_little_endian_words) {
  std::vector<uint64_t> words(2, 0);
  auto* bitmap = reinterpret_cast<uint8_t*>(words.data());
  bitmap_set_run(bitmap, 63, 2);
  EXPECT_EQ(words[0], uint64_t{1} << 63);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(bitmap_next_set(bitmap, 128, 0), 63u);
  EXPECT_EQ(bitmap_next_clear(bitmap, 128, 63), 65u);
  EXPECT_EQ(bitmap_next_set(bitmap, 60, 61), 60u);  // from at or past the limit
}

TEST_F(memory_acceptance, pending_memory_is_accepted_in_runs_and_only_once) {
  table_bytes t(4 * GIB, 1);
  t.set({0, 1, 3});
  use_unaccepted_memory_table(t.table);
  accept_pending_memory(4 * GIB, 8 * MIB);
  EXPECT_EQ(module.accepted_runs(), (std::vector<std::pair<uint64_t, uint64_t>>{
                                        {4 * GIB, 4 * GIB + 4 * MIB}, {4 * GIB + 6 * MIB, 4 * GIB + 8 * MIB}}));
  EXPECT_EQ(module.acceptances.size(), 3u);  // two runs, one 2 MiB page per unit
  EXPECT_EQ(t.table->bitmap[0], 0);

  size_t calls = module.calls.size();
  accept_pending_memory(4 * GIB, 8 * MIB);
  EXPECT_EQ(module.calls.size(), calls);
}

TEST_F(memory_acceptance, pending_memory_against_a_naive_model) {
  constexpr uint64_t BASE = 2 * GIB;
  constexpr uint64_t UNITS = 96;
  std::mt19937_64 random(115);
  for (int round = 0; round < 200; round++) {
    module.accepted_pages.clear();
    module.acceptances.clear();
    table_bytes t(BASE, UNITS / 8);
    std::vector<bool> pending(UNITS);
    for (uint64_t u = 0; u < UNITS; u++)
      if (random() % 3 == 0) {
        pending[u] = true;
        t.set({u});
      }
    std::vector<bool> pending_before = pending;
    use_unaccepted_memory_table(t.table);
    // Ranges reaching below the base and past the coverage, starting and ending inside units.
    uint64_t start = BASE - 8 * MIB + random() % ((UNITS * 2 + 8) * MIB);
    uint64_t size = random() % ((UNITS * 2 + 8) * MIB);
    accept_pending_memory(start, size);
    uint64_t end = start + size;
    for (uint64_t u = 0; u < UNITS; u++) {
      uint64_t unit_start = BASE + u * 2 * MIB;
      bool touched = size != 0 && unit_start < end && unit_start + 2 * MIB > start;
      bool accepted_now = pending_before[u] && touched;
      ASSERT_EQ(module.all_accepted(unit_start, unit_start + 2 * MIB), accepted_now) << round << " unit " << u;
      ASSERT_EQ(bitmap_next_set(t.table->bitmap, u + 1, u) == u, pending_before[u] && !touched)
          << round << " unit " << u;
    }
  }
}

TEST_F(memory_acceptance, without_a_table_nothing_is_accepted) {
  accept_pending_memory(0, 64 * MIB);
  EXPECT_TRUE(module.calls.empty());
}

TEST_F(memory_acceptance, tables_this_image_cannot_read_halt_on_the_decompressor_road) {
  use_mirrored_serial();
  struct table_case {
    const char* name;
    uint32_t version, unit;
    uint64_t base, size;
    const char* message;
  };
  const table_case cases[] = {
      {"version 2", 2, UNACCEPTED_UNIT_SIZE, 0, 8, "Unknown version of unaccepted memory table"},
      {"unit 0", 1, 0, 0, 8, "Unusable unaccepted memory table"},
      {"unit not a power of two", 1, 3 * MIB, 0, 8, "Unusable unaccepted memory table"},
      {"base not a multiple of the unit", 1, UNACCEPTED_UNIT_SIZE, MIB, 8, "Unusable unaccepted memory table"},
      {"coverage past 2^64", 1, UNACCEPTED_UNIT_SIZE, 0, uint64_t{1} << 41, "Unusable unaccepted memory table"},
      {"base plus coverage past 2^64", 1, UNACCEPTED_UNIT_SIZE, uint64_t{0xffff} << 48, uint64_t{1} << 40,
       "Unusable unaccepted memory table"},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.name);
    unaccepted_memory_table header{c.version, c.unit, c.base, c.size};
    EXPECT_EQ(check_unaccepted_table(&header),
              c.version == 1 ? unaccepted_table_check::bad_geometry : unaccepted_table_check::wrong_version);
    EXPECT_EXIT(use_unaccepted_memory_table(&header), ::testing::ExitedWithCode(SIM_HALT_EXIT), c.message);
  }
  unaccepted_memory_table widest{1, 0x80000000, 0, uint64_t{1} << 30};  // exactly 2^64 bytes is too many
  EXPECT_EQ(check_unaccepted_table(&widest), unaccepted_table_check::bad_geometry);
  widest.size--;
  EXPECT_EQ(check_unaccepted_table(&widest), unaccepted_table_check::usable);
}

TEST_F(memory_acceptance, the_dispatcher_halts_when_acceptance_fails_or_no_platform_accepts) {
  use_mirrored_serial();
  module.refused_acceptances = {{2 * MIB, TDX_PAGE_LEVEL_4K}, {2 * MIB, TDX_PAGE_LEVEL_2M}};
  EXPECT_EXIT(accept_physical_range(2 * MIB, 4 * MIB), ::testing::ExitedWithCode(SIM_HALT_EXIT),
              "TDX: Failed to accept memory[\r\n]+ -- System halted");

  cpu.cpuid_leaves.clear();  // neither TDX nor SEV-SNP
  decompressor_state.memory_acceptance = {};
  table_bytes t(0, 1);
  t.set({1});
  use_unaccepted_memory_table(t.table);
  EXPECT_EXIT(accept_pending_memory(0, 16 * MIB), ::testing::ExitedWithCode(SIM_HALT_EXIT),
              "Cannot accept memory: unknown platform[\r\n]+ -- System halted");
  EXPECT_TRUE(module.calls.empty());
}

TEST_F(memory_acceptance, the_tdx_test_runs_once) {
  accept_physical_range(0, 4096);
  cpu.cpuid_leaves.clear();
  accept_physical_range(4096, 8192);  // still TDX: the answer is kept
  EXPECT_TRUE(module.all_accepted(0, 8192));
}

}  // namespace
