/*
 * Runs publish_random_seed against fake firmware and checks the configuration table it leaves: RNG
 * bytes first, then the RandomSeed variable, then the bytes of an earlier table. The fixture's
 * helpers plant an earlier table in fake pool memory, read the installed one back through its GUID
 * and tell whether a block is still allocated. The sources are filled with counting bytes, so a
 * wrong order or length shows up in the comparison. The failure test checks that the earlier table
 * survives with the pool balance unchanged. The last test calls random_seed_earlier_bytes directly
 * on byte spans, without firmware.
 */
#include "kernel/efi/random-seed.h"

#include <gmock/gmock.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/efi/random-seed-table.h"
#include "test/fake-firmware/rng.h"
#include "test/fake-firmware/variables.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

using ::testing::HasSubstr;

constexpr uint32_t STORED = 0x7;
const char* const RETAINING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Bytes count up from first and wrap modulo 256: counting(0xd0, 32) is 0xd0 to 0xef, and in
// counting(0x01, 600) index 255 holds 0x00.
std::vector<uint8_t> counting(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<uint8_t>(first + i);
  return v;
}

class random_seed_test : public efi_test {
 protected:
  fake_variables variables{firmware};

  const random_seed_table* table() const {
    return static_cast<const random_seed_table*>(firmware.configuration_table(RANDOM_SEED_TABLE_GUID));
  }
  // A missing table and a table of size 0 both give an empty vector; only table() tells them
  // apart.
  std::vector<uint8_t> seed() const {
    const random_seed_table* t = table();
    return t ? std::vector<uint8_t>(t->seed, t->seed + t->size) : std::vector<uint8_t>{};
  }
  // An earlier stage's table: a pool block as the stub leaves it.
  random_seed_table* install_earlier(const std::vector<uint8_t>& bytes) {
    void* block = nullptr;
    // The block is a 4-byte size field followed by the seed, so 32 seed bytes take 36 bytes.
    firmware.boot_services.AllocatePool(EfiACPIReclaimMemory, 4 + bytes.size(), &block);
    auto* t = static_cast<random_seed_table*>(block);
    t->size = static_cast<uint32_t>(bytes.size());
    std::memcpy(t->seed, bytes.data(), bytes.size());
    firmware.boot_services.InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, t);
    return t;
  }
  void remove_table() {
    // UEFI answers a null table for a GUID that is not installed with EFI_NOT_FOUND, hence the
    // check. This only drops the pointer; the pool block stays allocated until someone frees it.
    if (table())
      firmware.boot_services.InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, nullptr);
  }
  // Looks the address up without reading through it, so it also works for a block already freed.
  bool live(const void* block) const { return firmware.pool_blocks.count(const_cast<void*>(block)) != 0; }
};

TEST_F(random_seed_test, rng_bytes_alone_in_acpi_reclaim_memory) {
  fake_rng rng{handles};
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(seed(), counting(rng.first_byte, 32));
  // A single request, for raw bytes: when raw output is supported the default algorithm is not
  // tried.
  EXPECT_EQ(rng.raw_requested, std::vector<bool>{true});
  EXPECT_EQ(firmware.pool_blocks.at(const_cast<random_seed_table*>(table())), EfiACPIReclaimMemory);
  EXPECT_EQ(live_pool(), 1u);
  firmware.keep_live("the seed table is a configuration table the kernel reads");
}

TEST_F(random_seed_test, raw_refused_falls_back_to_the_default_algorithm) {
  fake_rng rng{handles};
  rng.raw_supported = false;
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  // Raw is asked for first, the default algorithm after the refusal. The extra parentheses keep
  // the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(rng.raw_requested, (std::vector<bool>{true, false}));
  EXPECT_EQ(seed(), counting(rng.first_byte, 32));
  firmware.keep_live("the seed table is a configuration table the kernel reads");
}

TEST_F(random_seed_test, merges_rng_variable_and_earlier_table_in_order) {
  fake_rng rng{handles};
  std::vector<uint8_t> from_variable = counting(0x90, 20);
  variables.put(RANDOM_SEED_TABLE_GUID, u"RandomSeed", from_variable, STORED);
  std::vector<uint8_t> from_stub = counting(0xd0, 32);
  random_seed_table* earlier = install_earlier(from_stub);

  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  // The merged seed is 32 + 20 + 32 = 84 bytes.
  std::vector<uint8_t> want = counting(rng.first_byte, 32);
  want.insert(want.end(), from_variable.begin(), from_variable.end());
  want.insert(want.end(), from_stub.begin(), from_stub.end());
  EXPECT_EQ(seed(), want);
  EXPECT_EQ(variables.find(RANDOM_SEED_TABLE_GUID, u"RandomSeed"), nullptr);
  // Under UEFI a SetVariable call with size 0 deletes the variable, so a seed that has been used
  // is not there to be used again on the next boot.
  ASSERT_EQ(variables.sets.size(), 1u);
  EXPECT_EQ(variables.sets[0].attributes, 0u);
  EXPECT_EQ(variables.sets[0].size, 0u);
  // The earlier block is given back once its bytes are merged, which leaves the new table as the
  // one live block.
  EXPECT_FALSE(live(earlier));
  EXPECT_EQ(live_pool(), 1u);
  EXPECT_EQ(log(), "");
  firmware.keep_live("the seed table is a configuration table the kernel reads");
}

// No fake_rng is constructed, so the variable is the only source and is enough for success. An
// earlier table alone is not, as the "no fresh bytes" failure case shows.
TEST_F(random_seed_test, variable_alone) {
  std::vector<uint8_t> from_variable = counting(0x10, 64);
  variables.put(RANDOM_SEED_TABLE_GUID, u"RandomSeed", from_variable, STORED);
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(seed(), from_variable);
  firmware.keep_live("the seed table is a configuration table the kernel reads");
}

TEST_F(random_seed_test, uses_the_size_the_second_read_returned) {
  fake_rng rng{handles};
  variables.put(RANDOM_SEED_TABLE_GUID, u"RandomSeed", counting(0x90, 48), STORED);
  // Between the size query and the read the variable shrinks to 8 bytes.
  variables.before_get = [&](const std::u16string& name, bool with_buffer) {
    // The size query comes without a buffer and still sees 48 bytes; the swap happens just before
    // the data read. The result must be 32 + 8 = 40 bytes, not the 80 that the first answer
    // suggested.
    if (name == u"RandomSeed" && with_buffer)
      variables.put(RANDOM_SEED_TABLE_GUID, u"RandomSeed", counting(0x90, 8), STORED);
  };
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  std::vector<uint8_t> want = counting(rng.first_byte, 32);
  std::vector<uint8_t> read = counting(0x90, 8);
  want.insert(want.end(), read.begin(), read.end());
  EXPECT_EQ(seed(), want);
  firmware.keep_live("the seed table is a configuration table the kernel reads");
}

TEST_F(random_seed_test, an_unread_or_undeleted_variable_is_wiped_and_left_out) {
  struct case_ {
    const char* name;
    bool read_fails;
    bool delete_fails;
  };
  for (const case_& c : {case_{"read fails", true, false}, case_{"delete fails", false, true}}) {
    SCOPED_TRACE(c.name);
    fake_handles own{firmware};
    // A store per case keeps an injected failure from reaching the next case.
    fake_variables store{firmware};
    fake_rng rng{own};
    // The previous round freed its table but left it installed, so the stale pointer must go
    // before publish_random_seed looks for an earlier table.
    remove_table();
    store.put(RANDOM_SEED_TABLE_GUID, u"RandomSeed", counting(0x90, 16), STORED);
    store.before_get = [&](const std::u16string&, bool with_buffer) {
      // Failing only the call with a buffer lets the size query succeed, so the seed is already
      // expected to hold 16 more bytes when the read goes wrong.
      if (with_buffer && c.read_fails)
        store.fail_get[u"RandomSeed"] = EFI_DEVICE_ERROR;
    };
    if (c.delete_fails)
      store.fail_set[u"RandomSeed"] = EFI_WRITE_PROTECTED;
    EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
    const random_seed_table* t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 32u);
    // The room the variable had, right after the RNG bytes, holds zeros, not its bytes.
    EXPECT_EQ(std::vector<uint8_t>(t->seed + 32, t->seed + 48), std::vector<uint8_t>(16, 0));
    EXPECT_NE(store.find(RANDOM_SEED_TABLE_GUID, u"RandomSeed"), nullptr);
    firmware.boot_services.FreePool(const_cast<random_seed_table*>(t));
  }
}

TEST_F(random_seed_test, a_large_earlier_table_is_neither_merged_nor_wiped) {
  fake_rng rng{handles};
  std::vector<uint8_t> from_stub = counting(0x01, 600);
  random_seed_table* earlier = install_earlier(from_stub);
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(seed(), counting(rng.first_byte, 32));
  EXPECT_NE(table(), earlier);
  // A table too large to merge is replaced as the configuration table, but its block is neither
  // freed nor changed.
  ASSERT_TRUE(live(earlier));
  EXPECT_EQ(earlier->size, 600u);
  EXPECT_EQ(std::vector<uint8_t>(earlier->seed, earlier->seed + 600), from_stub);
  firmware.keep_live("the seed table is a configuration table the kernel reads");
}

TEST_F(random_seed_test, nothing_to_gather_changes_nothing) {
  EXPECT_EQ(publish_random_seed(), EFI_NOT_FOUND);
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(live_pool(), 0u);
  EXPECT_EQ(log(), "");
}

TEST_F(random_seed_test, failures_keep_the_earlier_table) {
  struct failure_case {
    const char* name;
    // 0 makes the first pool allocation fail; -1 turns the injection off.
    int pool_after;
    efi_status rng_status;
    efi_status install_status;
    const char* warning;
  };
  const failure_case cases[] = {
      {"allocation", 0, EFI_SUCCESS, EFI_SUCCESS, "Failed to allocate memory for RNG seed."},
      {"no fresh bytes", -1, EFI_DEVICE_ERROR, EFI_SUCCESS,
       "Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable"},
      {"install", -1, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, "Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_handles own{firmware};
    fake_rng rng{own};
    rng.status = c.rng_status;
    remove_table();
    std::vector<uint8_t> from_stub = counting(0x70, 32);
    random_seed_table* earlier = install_earlier(from_stub);
    // The baseline includes the earlier table's block. The failures are armed only after this,
    // because install_earlier itself allocates and installs.
    size_t pool_before = live_pool();
    console.outputs.clear();
    firmware.fail_pool_after = c.pool_after;
    firmware.install_table_status = c.install_status;
    EXPECT_TRUE(efi_status_is_error(publish_random_seed()));
    // Both injections are lifted before the next round, whose install_earlier needs the two
    // services to work.
    firmware.fail_pool_after = -1;
    firmware.install_table_status = EFI_SUCCESS;
    EXPECT_EQ(table(), earlier);
    EXPECT_EQ(seed(), from_stub);
    EXPECT_EQ(live_pool(), pool_before);
    EXPECT_EQ(log(), std::string("EFI stub: WARNING: ") + c.warning + "\r\n" + RETAINING);
    firmware.boot_services.FreePool(earlier);
  }
}

TEST(random_seed_earlier_bytes, reads_only_the_seed_the_table_declares) {
  struct earlier_case {
    const char* name;
    uint32_t declared;
    size_t span_bytes;  // of the table, header included
    bool merged;
  };
  // The size field takes 4 bytes: 7 declared bytes fit a span of 11 exactly, 8 would need 12, and
  // a span of 3 cannot even hold the field.
  const earlier_case cases[] = {
      {"empty", 0, 4, true},
      {"exactly its bytes", 7, 11, true},
      {"the largest merged", RANDOM_SEED_EARLIER_MAX, 4 + RANDOM_SEED_EARLIER_MAX, true},
      {"one byte over the limit", RANDOM_SEED_EARLIER_MAX + 1, 4 + RANDOM_SEED_EARLIER_MAX + 1, false},
      {"more than the span holds", 8, 11, false},
      {"no room for the size", 0, 3, false},
  };
  for (const earlier_case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact copy, so that a read past the span would be seen.
    std::vector<uint8_t> table(c.span_bytes, 0x5a);
    // Writes the declared size in little-endian order; the bound on table.size() keeps the 3-byte
    // case inside its buffer.
    for (size_t i = 0; i < 4 && i < table.size(); i++)
      table[i] = static_cast<uint8_t>(c.declared >> (8 * i));
    // Recognisable filler: a refusal must leave the size at 99, while an accepted empty table must
    // set it to 0.
    byte_span seed{reinterpret_cast<const uint8_t*>(0x10), 99};
    EXPECT_EQ(random_seed_earlier_bytes({table.data(), table.size()}, &seed), c.merged);
    if (c.merged) {
      EXPECT_EQ(seed.size, c.declared);
      if (c.declared)
        EXPECT_EQ(seed.data, table.data() + 4);
    } else {
      EXPECT_EQ(seed.size, 99u);  // untouched
    }
  }
}

}  // namespace
