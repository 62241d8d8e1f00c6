/*
 * Exercises the refresh of the boot random seed against a simulated firmware and compares its
 * results with an independently built hash. A test arranges sources or faults on a seed_env, takes
 * the expected mix from defaults() before the refresh, runs it, and then inspects the seed file,
 * the installed table, the console and the order of calls. expected_seed turns that mix into the
 * seed for the file or the table, which differ by one tag byte. Two spies sit in front of the pool
 * and table services and reach the environment through a static pointer, so one environment lives
 * at a time. The environment's destructor adds checks for open handles, leaks and unwiped secrets,
 * so a test has to take or free its tables before the scope ends.
 */
#include "src/boot/random-seed.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/boot/efi-efivars.h"
#include "src/fundamental/sha256.h"
#include "test/fake-firmware/block-device.h"
#include "test/fake-firmware/clock.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/crc32.h"
#include "test/fake-firmware/file-system.h"
#include "test/fake-firmware/rng.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"
#include "test/unit/builders/stub-gpt-builder.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Differs from VOLATILE in the non-volatile bit alone, so a pair of rows that swaps the two varies
// nothing else.
constexpr uint32_t PERSISTENT = EFI_VARIABLE_NON_VOLATILE | VOLATILE;
constexpr std::u16string_view SEED_PATH = u"\\loader\\random-seed";

// Bytes count up from first and wrap at 256: pattern(0xc0, 40) runs from 0xc0 to 0xe7, and the
// 40000-byte file repeats its values every 256 bytes. Neighbouring bytes differ, so an eight-byte
// piece is distinctive enough for free_pool_spy to search for.
bytes pattern(uint8_t first, size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Shifting puts the lowest byte first whatever the host's byte order: 100 becomes 0x64 followed by
// seven zero bytes.
void append_le64(bytes* out, uint64_t v) {
  for (int i = 0; i < 8; i++)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The length goes in front of the bytes, so data cannot slide from one input into the next without
// changing the hash. An absent input adds just a zero length, the same as an empty one: a 40-byte
// token adds 48 bytes to the stream, no token adds 8.
void append_input(bytes* out, const std::optional<bytes>& input) {
  append_le64(out, input ? input->size() : 0);
  if (input)
    out->insert(out->end(), input->begin(), input->end());
}

// What the mix is made of, in the order it is fed.
struct mix_inputs {
  std::optional<bytes> previous, rng, token, file;
  // Not optional, because the counter is fed in as eight bytes in every mix.
  uint64_t count = 0;
  // Empty when the clock cannot be read; the mix then gets a zero length in place of the 16 bytes.
  std::optional<efi_time> time;
};

// The file seed (tag 0) or table seed (tag 1) the inputs give.
bytes expected_seed(const mix_inputs& in, uint8_t tag) {
  // The label opens the stream as 33 raw bytes and, unlike the inputs after it, has no length in
  // front.
  bytes stream(RANDOM_SEED_HASH_LABEL, RANDOM_SEED_HASH_LABEL + 33);
  append_input(&stream, in.previous);
  append_input(&stream, in.rng);
  append_input(&stream, in.token);
  append_input(&stream, in.file);
  // The counter is taken as it lies in memory, in host byte order, and still gets its length of 8
  // in front.
  append_input(&stream,
               bytes(reinterpret_cast<const uint8_t*>(&in.count), reinterpret_cast<const uint8_t*>(&in.count) + 8));
  std::optional<bytes> time;
  if (in.time)
    time = bytes(reinterpret_cast<const uint8_t*>(&*in.time), reinterpret_cast<const uint8_t*>(&*in.time) + 16);
  append_input(&stream, time);
  uint8_t h[32];
  sha256_hash_buffer(stream.data(), stream.size(), h);
  // The stream is hashed once, and that digest plus the tag byte is hashed again. Both seeds
  // therefore come from the same 32-byte digest, through 33-byte messages that differ in the last
  // byte.
  bytes tagged(h, h + 32);
  tagged.push_back(tag);
  uint8_t seed[32];
  sha256_hash_buffer(tagged.data(), tagged.size(), seed);
  return bytes(seed, seed + 32);
}

// The firmware of one refresh: an ESP that can be written, an RNG, the clock, the tables and the
// variables. Every pool block freed is searched for the seeds and tokens handed in.
struct seed_env {
  fake_firmware fw;
  fake_memory memory;
  fake_console console;
  fake_stall stall;
  fake_handles handles;
  fake_variables variables;
  stub_sim_cpu cpu;
  // Takes fw, so it has to be declared after it: members are built in declaration order.
  stub_binding scope{fw};
  fake_rng rng;
  fake_clock clock;
  fake_config_tables tables;
  fake_file_system esp;
  // Byte runs that must never be found in a pool block when it is freed.
  std::vector<bytes> secrets;
  // The spy notes one text for each secret piece it finds, and the destructor expects the list to
  // be empty.
  std::vector<std::string> freed_secrets;
  // The seed file's flushed content at each table installation.
  std::vector<bytes> flushed_at_install;
  // The pool service from before the spy was put in. Tests call it directly to release a table
  // that rightly still holds its seed, which the spy would report.
  decltype(efi_boot_services::FreePool) firmware_free_pool = nullptr;
  // The table service from before the spy; take_new_table removes a table through it so that the
  // removal is not recorded in flushed_at_install.
  decltype(efi_boot_services::InstallConfigurationTable) firmware_install_table = nullptr;
  // Firmware services are plain functions without a context argument, so the spies find their
  // environment here.
  static seed_env* self;

  seed_env() {
    memory.install(fw);
    console.install(fw);
    stall.install(fw);
    handles.install(fw);
    variables.install(fw);
    // This state lives outside the environment, and table-driven tests build a new environment per
    // row, so it is reset each time.
    log_count = 0;
    assertion_in_progress = false;
    rng.bytes = pattern(0xa0, 32);
    rng.install(handles);
    clock.install(fw);
    tables.install(fw);
    esp.writable = true;
    // With the level at debug, a row that expects an empty console rules out debug messages too.
    max_log_level = LOG_DEBUG;
    self = this;
    // Saved after the installs above, so the spies wrap the services those put in place and
    // forward to them.
    firmware_free_pool = fw.boot_services.FreePool;
    fw.boot_services.FreePool = free_pool_spy;
    firmware_install_table = fw.boot_services.InstallConfigurationTable;
    fw.boot_services.InstallConfigurationTable = install_table_spy;
  }
  // Runs at the end of each row as well as each test. It covers the fault rows too: a refresh that
  // stops early must still close its files and free its memory.
  ~seed_env() {
    EXPECT_EQ(esp.live_handles(), 0u);
    EXPECT_EQ(freed_secrets, std::vector<std::string>{});
    EXPECT_EQ(memory.leaks(), "");
    EXPECT_EQ(memory.bad_frees, 0u);
    self = nullptr;
  }
  seed_env(const seed_env&) = delete;
  seed_env& operator=(const seed_env&) = delete;

  static efi_status EFIAPI free_pool_spy(void* p) {
    // A pointer the pool does not know has no recorded size to search, so it goes straight on to
    // the fake, which counts bad frees.
    auto it = self->memory.pool.find(p);
    if (it != self->memory.pool.end()) {
      const auto* block = static_cast<const uint8_t*>(p);
      // Searching in pieces of eight bytes catches a block that was wiped only in part. A 31-byte
      // token gives pieces at 0, 8 and 16; a tail under eight bytes is left out. Each piece may
      // turn up at any offset of the block.
      for (const bytes& secret : self->secrets)
        for (size_t at = 0; at + 8 <= secret.size(); at += 8)
          if (std::search(block, block + it->second, secret.begin() + static_cast<ptrdiff_t>(at),
                          secret.begin() + static_cast<ptrdiff_t>(at + 8)) != block + it->second)
            self->freed_secrets.push_back("a block of " + std::to_string(it->second) + " bytes");
    }
    return self->firmware_free_pool(p);
  }
  static efi_status EFIAPI install_table_spy(const efi_guid* guid, void* table) {
    // The flushed content is recorded, not the written one, so a seed that was written but not yet
    // flushed shows up as the old content. Without a file the entry is empty.
    fake_fs_node* file = self->esp.find(SEED_PATH);
    self->flushed_at_install.push_back(file ? file->flushed : bytes{});
    return self->firmware_install_table(guid, table);
  }

  // Plays the caller: it opens the root and closes it again whatever the status, since the refresh
  // leaves the root to its caller and the destructor counts open handles.
  efi_status refresh() {
    efi_file_protocol* root = nullptr;
    EXPECT_EQ(esp.proto.OpenVolume(&esp.proto, &root), EFI_SUCCESS);
    efi_status s = process_random_seed(root);
    root->Close(root);
    return s;
  }

  // The content is set as flushed too, so the file counts as already on the disk. The returned
  // node lets a row add a fault, such as a write limit, to the same file.
  fake_fs_node& seed_file(bytes content) {
    secrets.push_back(content);
    fake_fs_node& node = esp.add_file(SEED_PATH, content);
    node.flushed = content;
    return node;
  }
  // A previous table in pool memory, as an earlier stage leaves it.
  random_seed_table* previous_table(const bytes& seed) {
    // The block is a four-byte size and then the seed, 52 bytes for a 48-byte seed. It comes from
    // the pool service so that the spy sees the refresh free it, and it is registered with the
    // fake directly, so flushed_at_install stays empty.
    void* p = nullptr;
    EXPECT_EQ(BS->AllocatePool(EfiACPIReclaimMemory, 4 + seed.size(), &p), EFI_SUCCESS);
    auto* t = static_cast<random_seed_table*>(p);
    t->size = static_cast<uint32_t>(seed.size());
    std::memcpy(t->seed, seed.data(), seed.size());
    tables.add(RANDOM_SEED_TABLE_GUID, t);
    secrets.push_back(seed);
    return t;
  }
  // The value also joins the secrets, so a pool copy of the token has to be wiped before it is
  // freed.
  void token(const bytes& value) {
    variables.put(LOADER_VENDOR_GUID, u"LoaderSystemToken", value, PERSISTENT);
    secrets.push_back(value);
  }
  // This status is the quiet one: the Secure Boot fault row uses it and expects no output, while
  // EFI_DEVICE_ERROR from the RNG is expected to be logged.
  void no_rng() { rng.status = EFI_NOT_READY; }
  void secure_boot() { variables.put(EFI_GLOBAL_VARIABLE, u"SecureBoot", {1}, VOLATILE); }

  // The installed table's bytes, taken out of the system table and freed (it is the kernel's
  // otherwise); nullopt when the stub installed none.
  std::optional<bytes> take_new_table(const void* previous = nullptr) {
    void* t = tables.find(RANDOM_SEED_TABLE_GUID);
    if (!t || t == previous)
      return std::nullopt;
    auto* table = static_cast<random_seed_table*>(t);
    bytes b(static_cast<uint8_t*>(t), static_cast<uint8_t*>(t) + 4 + table->size);
    EXPECT_EQ(memory.pool.at(t), 4 + table->size);
    // A type the operating system keeps until it has read the seed.
    EXPECT_EQ(memory.pool_blocks.at(t), EfiACPIReclaimMemory);
    // This skips the spy, but the fake still lists the call, so a test reads write_order() before
    // it takes the table.
    EXPECT_EQ(firmware_install_table(&RANDOM_SEED_TABLE_GUID, nullptr), EFI_SUCCESS);
    EXPECT_EQ(firmware_free_pool(t), EFI_SUCCESS);
    return b;
  }
  // The writes, flushes and table installations, in the order they were called.
  std::vector<std::string> write_order() const {
    std::vector<std::string> order;
    for (const char* call : fw.calls()) {
      // The calls are C strings; making a std::string compares their text and not their addresses.
      std::string name = call;
      if (name == "fs_write" || name == "fs_flush" || name == "InstallConfigurationTable")
        order.push_back(name);
    }
    return order;
  }
  // The mix of a plain first boot: RNG, counter and clock, with no earlier seed, token or file.
  // Taken before the refresh, it holds the counter value the refresh is about to receive.
  mix_inputs defaults() const {
    mix_inputs in;
    in.rng = rng.bytes;
    in.count = clock.next_count;
    in.time = clock.time;
    return in;
  }
};
seed_env* seed_env::self = nullptr;

// The size field is written as 32 in little-endian order, so seed must have 32 bytes; the result
// has 36.
bytes table_bytes(const bytes& seed) {
  bytes b{32, 0, 0, 0};
  b.insert(b.end(), seed.begin(), seed.end());
  return b;
}

// 0x40 in the first byte is bit 6 of the little-endian value, and 0xbf is that byte with every bit
// but bit 6. The size must be exactly eight bytes: 4 and 9 both fail although the bit is set.
TEST(random_seed_logic, loader_features_count_only_as_a_volatile_u64_with_the_bit) {
  struct {
    const char* name;
    uint32_t attributes;
    bytes value;
    bool done;
  } cases[] = {
      {"volatile, bit 6", VOLATILE, {0x40, 0, 0, 0, 0, 0, 0, 0}, true},
      {"volatile, all bits", VOLATILE, bytes(8, 0xff), true},
      {"persistent, bit 6", PERSISTENT, {0x40, 0, 0, 0, 0, 0, 0, 0}, false},
      {"volatile, other bits", VOLATILE, {0xbf, 0xff, 0, 0, 0, 0, 0, 0x80}, false},
      {"4 bytes", VOLATILE, {0x40, 0, 0, 0}, false},
      {"9 bytes", VOLATILE, {0x40, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"empty", VOLATILE, {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(random_seed_refresh_done_by_loader(c.attributes, c.value), c.done) << c.name;
}

TEST(random_seed_logic, a_table_is_read_only_up_to_the_kernel_limit) {
  fake_config_tables placed;
  // 512 is the largest size accepted, and 0 is accepted as well. The span must point into the
  // table itself, because the refresh wipes the old seed in place.
  for (uint32_t size : {0u, 16u, 32u, 512u}) {
    bytes raw(4 + size, 0x5a);
    std::memcpy(raw.data(), &size, 4);
    auto* t = static_cast<random_seed_table*>(placed.place(raw));
    std::span<uint8_t> seed;
    ASSERT_TRUE(random_seed_table_seed(t, &seed)) << size;
    EXPECT_EQ(seed.data(), t->seed);
    EXPECT_EQ(seed.size(), size);
  }
  // Only the size field exists: a reader of any seed byte would fault on the page behind it.
  for (uint32_t size : {513u, 0x10000u, 0xffffffffu}) {
    bytes raw(4);
    std::memcpy(raw.data(), &size, 4);
    auto* t = static_cast<random_seed_table*>(placed.place(raw));
    std::span<uint8_t> seed;
    EXPECT_FALSE(random_seed_table_seed(t, &seed)) << size;
    // A refusal leaves the span as it was, empty.
    EXPECT_EQ(seed.data(), nullptr);
  }
}

TEST(random_seed_logic, the_two_seeds_hash_the_digest_with_a_final_byte) {
  const uint8_t zero[32] = {};
  uint8_t seed[32];
  // Fixed values pin the derivation without the help of expected_seed, which the refresh tests
  // rely on.
  random_seed_derive(zero, RANDOM_SEED_TAG_FILE, seed);
  EXPECT_EQ(bytes(seed, seed + 4), (bytes{0x7f, 0x9c, 0x9e, 0x31}));
  random_seed_derive(zero, RANDOM_SEED_TAG_TABLE, seed);
  EXPECT_EQ(bytes(seed, seed + 4), (bytes{0x1f, 0xd4, 0x24, 0x74}));
}

TEST(random_seed, a_first_boot_creates_the_directory_and_file_then_installs_the_table) {
  seed_env t;
  mix_inputs in = t.defaults();
  EXPECT_EQ(t.refresh(), EFI_SUCCESS);
  fake_fs_node* dir = t.esp.find(u"\\loader");
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(dir->directory);
  fake_fs_node* file = t.esp.find(SEED_PATH);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->flushed, expected_seed(in, RANDOM_SEED_TAG_FILE));
  // Equal contents mean nothing was written after the last flush.
  EXPECT_EQ(file->content, file->flushed);
  // The file was on the disk before the seed was handed on.
  EXPECT_EQ(t.flushed_at_install, std::vector<bytes>{file->flushed});
  EXPECT_EQ(t.write_order(), (std::vector<std::string>{"fs_write", "fs_flush", "InstallConfigurationTable"}));
  EXPECT_EQ(t.take_new_table(), table_bytes(expected_seed(in, RANDOM_SEED_TAG_TABLE)));
}

TEST(random_seed, every_source_is_mixed_in_order_and_the_old_seeds_are_wiped) {
  seed_env t;
  bytes old_file = pattern(0x10, 100);
  t.seed_file(old_file);
  random_seed_table* old = t.previous_table(pattern(0x60, 48));
  t.token(pattern(0xc0, 40));
  // The clock fails here, so the time is dropped from the expected mix below, while the counter
  // stays in.
  t.clock.time_status = EFI_DEVICE_ERROR;

  mix_inputs in = t.defaults();
  EXPECT_EQ(t.refresh(), EFI_SUCCESS);
  in.previous = pattern(0x60, 48);
  in.token = pattern(0xc0, 40);
  in.file = old_file;
  in.time.reset();
  bytes want = expected_seed(in, RANDOM_SEED_TAG_FILE);
  // The new file is 32 seed bytes and 68 zero bytes.
  want.resize(100);  // the tail is zeroed, the length kept
  EXPECT_EQ(t.esp.find(SEED_PATH)->flushed, want);
  EXPECT_EQ(t.flushed_at_install, std::vector<bytes>{want});
  // The old seed's remains go first, then the new seed, each flushed before the table.
  EXPECT_EQ(t.write_order(),
            (std::vector<std::string>{"fs_write", "fs_flush", "fs_write", "fs_flush", "InstallConfigurationTable"}));
  // Passing old makes a table that was merely left in place read as none.
  EXPECT_EQ(t.take_new_table(old), table_bytes(expected_seed(in, RANDOM_SEED_TAG_TABLE)));
  EXPECT_EQ(t.memory.pool.count(old), 0u);  // freed (and wiped: the spy saw no seed in it)
}

TEST(random_seed, a_table_beyond_the_kernel_limit_is_only_replaced) {
  seed_env t;
  bytes raw{0xff, 0xff, 0xff, 0xff};
  void* huge = t.tables.place(raw);  // not pool memory: a free of it would count as a bad free
  t.tables.add(RANDOM_SEED_TABLE_GUID, huge);
  // No previous seed is put into the expected mix: the oversized table counts as absent.
  mix_inputs in = t.defaults();
  EXPECT_EQ(t.refresh(), EFI_SUCCESS);
  EXPECT_EQ(t.take_new_table(huge), table_bytes(expected_seed(in, RANDOM_SEED_TAG_TABLE)));
  // The size field is unchanged, so the refresh did not wipe a table whose length it refused.
  EXPECT_EQ(std::memcmp(huge, raw.data(), 4), 0);
}

TEST(random_seed, a_table_beyond_the_kernel_limit_is_no_firmware_entropy) {
  seed_env t;
  t.no_rng();
  t.secure_boot();
  t.token(pattern(0xc0, 32));
  t.seed_file(pattern(0x10, 32));
  // Read in little-endian order the size is 0x01000200, whose low 16 bits are 512. A limit check
  // on a truncated size would accept it.
  bytes raw{0x00, 0x02, 0x00, 0x01};
  void* huge = t.tables.place(raw);
  t.tables.add(RANDOM_SEED_TABLE_GUID, huge);
  // Token and file are both good, yet under Secure Boot they do not replace firmware entropy, and
  // the refused table does not count as any.
  EXPECT_EQ(t.refresh(), EFI_NOT_READY);
  EXPECT_EQ(t.tables.find(RANDOM_SEED_TABLE_GUID), huge);
  EXPECT_EQ(std::memcmp(huge, raw.data(), 4), 0);
}

TEST(random_seed, without_firmware_entropy_the_token_and_an_existing_file_decide) {
  struct {
    const char* name;
    std::function<void(seed_env*)> setup;
    bool installed;
  } cases[] = {
      {"no token, no file", [](seed_env*) {}, false},
      {"32-byte token, no file: nothing is created", [](seed_env* t) { t->token(pattern(0xc0, 32)); }, false},
      {"32-byte token and file",
       [](seed_env* t) {
         t->token(pattern(0xc0, 32));
         t->seed_file(pattern(0x10, 32));
       },
       true},
      {"31-byte token and file",
       [](seed_env* t) {
         // One byte short of the 32 the row above gets through with.
         t->token(pattern(0xc0, 31));
         t->seed_file(pattern(0x10, 32));
       },
       false},
      {"16-byte previous table, token and file under Secure Boot",
       [](seed_env* t) {
         // Sixteen bytes of earlier seed are too few to count as firmware entropy, so the outcome
         // still hangs on Secure Boot.
         t->previous_table(pattern(0x60, 16));
         t->token(pattern(0xc0, 32));
         t->seed_file(pattern(0x10, 32));
         t->secure_boot();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_env t;
    t.no_rng();
    c.setup(&t);
    void* previous = t.tables.find(RANDOM_SEED_TABLE_GUID);
    fake_fs_node* before = t.esp.find(SEED_PATH);
    // Copied, because a refresh that goes through rewrites the node.
    bytes old = before ? before->content : bytes{};
    t.refresh();
    std::optional<bytes> table = t.take_new_table(previous);
    EXPECT_EQ(table.has_value(), c.installed);
    fake_fs_node* file = t.esp.find(SEED_PATH);
    // A token alone must not lead to a new file or directory, so both exist afterwards just when
    // the file existed before.
    EXPECT_EQ(file != nullptr, before != nullptr);
    EXPECT_EQ(t.esp.find(u"\\loader") != nullptr, before != nullptr);
    if (file && !c.installed)
      EXPECT_EQ(file->content, old);
    // The row with a previous table installs nothing, so the block is still allocated. It still
    // holds its seed, hence the free past the spy.
    if (previous)
      t.firmware_free_pool(previous);
  }
}

// Each row: a fault, the status and line it gives, and whether the file was written before it.
TEST(random_seed, faults_stop_the_refresh_before_the_table) {
  // The short read comes from a file that reports 80 bytes and holds 64, the short write from a
  // limit of 16 bytes on a 64-byte file. The statuses set on the node come back from the refresh
  // unchanged.
  struct {
    const char* name;
    std::function<void(seed_env*)> setup;
    efi_status status;
    const char* message;  // empty: nothing at all is logged
  } cases[] = {
      {"read-only volume", [](seed_env* t) { t->esp.volume_read_only = true; }, EFI_WRITE_PROTECTED,
       "Volume is read-only, not updating random seed."},
      {"read-only seed file", [](seed_env* t) { t->seed_file(pattern(0x10, 64)).read_only = true; },
       EFI_WRITE_PROTECTED, "Random seed file is read-only, not updating random seed."},
      {"write-protected medium", [](seed_env* t) { t->esp.writable = false; }, EFI_WRITE_PROTECTED,
       "Failed to open random seed file: "},
      {"too large", [](seed_env* t) { t->seed_file(pattern(0x10, 40000)); }, EFI_INVALID_PARAMETER,
       "Random seed file is too large."},
      {"short read", [](seed_env* t) { t->seed_file(pattern(0x10, 64)).reported_size = 80; }, EFI_PROTOCOL_ERROR,
       "Short read on random seed file."},
      {"short write", [](seed_env* t) { t->seed_file(pattern(0x10, 64)).write_limit = 16; }, EFI_PROTOCOL_ERROR,
       "Short write on random seed file."},
      {"write failure", [](seed_env* t) { t->seed_file(pattern(0x10, 32)).write_status = EFI_VOLUME_FULL; },
       EFI_VOLUME_FULL, "Failed to write random seed file: "},
      {"flush failure", [](seed_env* t) { t->seed_file(pattern(0x10, 64)).flush_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "Failed to flush random seed file: "},
      {"no entropy under Secure Boot",
       [](seed_env* t) {
         t->no_rng();
         t->token(pattern(0xc0, 32));
         t->seed_file(pattern(0x10, 32));
         t->secure_boot();
       },
       EFI_NOT_READY, ""},
      {"counter failure without entropy",
       [](seed_env* t) {
         // Without entropy from the firmware the counter is indispensable; the test after this one
         // lets the same failure pass when the RNG works.
         t->no_rng();
         t->token(pattern(0xc0, 32));
         t->seed_file(pattern(0x10, 32));
         t->clock.count_status = EFI_DEVICE_ERROR;
       },
       EFI_DEVICE_ERROR, "Failed to acquire UEFI monotonic counter: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_env t;
    // Too short to count as firmware entropy by itself.
    random_seed_table* old = t.previous_table(pattern(0x60, 16));
    // A copy to compare with, since the refresh might have wiped the table itself.
    bytes old_seed(old->seed, old->seed + 16);
    c.setup(&t);
    EXPECT_EQ(t.refresh(), c.status);
    std::string text = t.console.text();
    if (*c.message)
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    else
      EXPECT_EQ(text, "");
    // The previous table stays, whole.
    EXPECT_EQ(t.tables.find(RANDOM_SEED_TABLE_GUID), old);
    EXPECT_EQ(bytes(old->seed, old->seed + old->size), old_seed);
    EXPECT_TRUE(t.flushed_at_install.empty());
    // The table stayed whole, so it goes back past the spy.
    t.firmware_free_pool(old);
  }
}

TEST(random_seed, a_short_file_is_rewritten_as_a_seed_and_soft_failures_go_on) {
  struct {
    const char* name;
    std::function<void(seed_env*)> setup;
    const char* message;
    // Size of the flushed file. A 16-byte file grows to the 32 bytes of a seed, while a longer one
    // keeps its length.
    size_t file_size;
  } cases[] = {
      {"16-byte file", [](seed_env* t) { t->seed_file(pattern(0x10, 16)); }, "", 32},
      {"volume information unavailable", [](seed_env* t) { t->esp.volume_info_status = EFI_UNSUPPORTED; },
       "Failed to determine if volume is read-only, assuming not: ", 32},
      {"failing RNG, previous table",
       [](seed_env* t) {
         t->rng.status = EFI_DEVICE_ERROR;
         // Thirty-two bytes of earlier seed are enough to go on without the RNG, and no token is
         // needed.
         t->previous_table(pattern(0x60, 32));
       },
       "Failed to acquire RNG data, proceeding without: ", 32},
      {"counter failure with entropy", [](seed_env* t) { t->clock.count_status = EFI_DEVICE_ERROR; }, "", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_env t;
    c.setup(&t);
    void* previous = t.tables.find(RANDOM_SEED_TABLE_GUID);
    EXPECT_EQ(t.refresh(), EFI_SUCCESS);
    std::string text = t.console.text();
    if (*c.message)
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    else
      EXPECT_EQ(text, "");
    EXPECT_EQ(t.esp.find(SEED_PATH)->flushed.size(), c.file_size);
    EXPECT_TRUE(t.take_new_table(previous).has_value());
  }
}

// The refresh looks for the ESP (its first firmware call is a HandleProtocol of the image's device)
// unless the image has no device or a boot loader says, in a volatile variable, that it did it.
TEST(random_seed, the_refresh_is_skipped_only_for_a_volatile_loader_feature) {
  struct {
    const char* name;
    bool device;
    std::optional<bytes> features;
    uint32_t attributes;
    bool looks_for_the_esp;
  } cases[] = {
      {"no device", false, std::nullopt, 0, false},
      {"no LoaderFeatures", true, std::nullopt, 0, true},
      {"volatile, bit 6", true, bytes{0x40, 0, 0, 0, 0, 0, 0, 0}, VOLATILE, false},
      {"persistent, bit 6", true, bytes{0x40, 0, 0, 0, 0, 0, 0, 0}, PERSISTENT, true},
      {"volatile, 4 bytes with bit 6", true, bytes{0x40, 0, 0, 0}, VOLATILE, true},
      {"volatile, other bits", true, bytes{0x3f, 0, 0, 0, 0, 0, 0, 0}, VOLATILE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_env t;
    if (c.features)
      t.variables.put(LOADER_VENDOR_GUID, u"LoaderFeatures", *c.features, c.attributes);
    // Its address serves as a handle that offers no protocol, so the search for the ESP starts and
    // finds nothing.
    int device = 0;
    efi_loaded_image_protocol image{};
    image.DeviceHandle = c.device ? &device : nullptr;
    // Drops the calls made during setup, so the HandleProtocol looked for below comes from the
    // refresh.
    t.fw.reset_calls();
    refresh_random_seed(&image);
    const auto& calls = t.fw.calls();
    bool looked =
        std::any_of(calls.begin(), calls.end(), [](const char* call) { return std::string(call) == "HandleProtocol"; });
    EXPECT_EQ(looked, c.looks_for_the_esp);
    // No ESP was found, so nothing else happened.
    EXPECT_EQ(t.tables.find(RANDOM_SEED_TABLE_GUID), nullptr);
  }
  // The environments of the loop are gone by now, so this one can claim the static pointer. The
  // halt ends a child process and not the test.
  seed_env t;
  EXPECT_EXIT(refresh_random_seed(nullptr), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'loaded_image' failed");
}

TEST(random_seed, the_refresh_writes_to_the_esp_of_the_images_own_disk) {
  seed_env t;
  // GPT headers carry CRC32 checksums, so the firmware's CRC service is installed before the disk
  // is searched.
  fake_crc32 crc;
  crc.install(t.fw);
  gpt_test_disk layout = gpt_disk_layout();
  fake_block_device disk(gpt_disk_image(layout), layout.block_size);
  disk.install(t.fw, device_path_builder{}.pci(2, 0).end());
  const gpt_test_partition& esp = layout.partitions.front();
  // The handle gets the same block range and GUID as the entry in the on-disk table, so the two
  // describe one partition.
  efi_handle esp_handle = disk.add_partition(1, esp.starting_lba, esp.ending_lba, esp.unique_guid);
  t.esp.install(t.handles, esp_handle);

  efi_loaded_image_protocol image{};
  image.DeviceHandle = esp_handle;
  mix_inputs in = t.defaults();
  refresh_random_seed(&image);
  // Here the code opens the volume itself, so the destructor's handle count also checks that it
  // closes the root.
  EXPECT_EQ(t.esp.find(SEED_PATH)->flushed, expected_seed(in, RANDOM_SEED_TAG_FILE));
  EXPECT_EQ(t.take_new_table(), table_bytes(expected_seed(in, RANDOM_SEED_TAG_TABLE)));
}

TEST(random_seed, a_null_root_is_an_assertion) {
  seed_env t;
  ::testing::FLAGS_gtest_death_test_style = "fast";
  EXPECT_EXIT(process_random_seed(nullptr), ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'root_dir' failed");
}

}  // namespace
