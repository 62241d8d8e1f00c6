#include "src/boot/boot-secret.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/boot/efi-efivars.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/file-system.h"
#include "test/unit/boot/test-env.h"

namespace {

std::string hex(std::span<const uint8_t> bytes) {
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof(two), "%02x", b);
    text += two;
  }
  return text;
}

// A seed table as firmware memory holds it: the u32 size, then the seed.
std::vector<uint8_t> seed_table_bytes(std::span<const uint8_t> seed) {
  std::vector<uint8_t> t(4 + seed.size());
  uint32_t size = static_cast<uint32_t>(seed.size());
  std::memcpy(t.data(), &size, 4);
  std::memcpy(t.data() + 4, seed.data(), seed.size());
  return t;
}

std::vector<uint8_t> pattern(size_t n, uint8_t start, int step) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<uint8_t>(start + step * static_cast<int>(i));
  return v;
}

using boot_secret = stub_test;

// The expected digests were computed outside this code, from the labels and the layouts alone.
TEST_F(boot_secret, make_secret_hashes_size_and_seed_and_evolves_only_the_first_32_seed_bytes) {
  struct make_case {
    const char* name;
    std::vector<uint8_t> seed;
    const char* secret;
    const char* evolved;
  };
  const make_case cases[] = {
      {"32 bytes counting up", pattern(32, 0, 1), "cfdea9eac34d99ad54a8023fcd6e434c2838e8df9c1615506491bce55a2a3792",
       "e6d92aea7b99fa0b2ce0152a7b55ad805bdb78f6caad2578b5b8dddc5fd73130"},
      {"48 bytes counting down", pattern(48, 0xff, -1),
       "63aea0d6df04a9d2269d609c3e8cfebe10a61cd54a94cc1de89cd116516aca21",
       "e2fb2a28a256b50a875128849b98869ca9fc571b547a1eb1abc4407990d8bb62"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> table = seed_table_bytes(c.seed);
    uint8_t secret[BOOT_SECRET_SIZE] = {};
    random_seed_make_secret(reinterpret_cast<random_seed_table*>(table.data()), secret);
    EXPECT_EQ(hex(secret), c.secret);
    EXPECT_EQ(hex(std::span(table).subspan(4, 32)), c.evolved);
    EXPECT_EQ(reinterpret_cast<random_seed_table*>(table.data())->size, c.seed.size()) << "size field unchanged";
    EXPECT_TRUE(std::equal(table.begin() + 36, table.end(), c.seed.begin() + 32)) << "bytes past 32 unchanged";
  }
}

TEST_F(boot_secret, derive_secret_hashes_variable_mixin_and_length_prefixed_identifier) {
  struct derive_case {
    const char* name;
    std::vector<uint8_t> efivar;
    std::vector<uint8_t> mixin;
    std::string_view id;
    const char* secret;
  };
  const derive_case cases[] = {
      // An empty identifier still hashes its length: eight zero bytes.
      {"all zero, empty identifier", std::vector<uint8_t>(32), std::vector<uint8_t>(32), "",
       "5bf8893801d9d54444e088d3ead4b31bfd5436911fd2107edc7e691ee70c90d8"},
      {"counting, default identifier", pattern(32, 0, 1), pattern(32, 32, 1), "kivar",
       "1446ed8d52ba885b638ba864f9204c5b8c9845d73f0dba892297764a30beb823"},
      {"alternating, image identifier", std::vector<uint8_t>(32, 0xaa), std::vector<uint8_t>(32, 0x55), "xyz",
       "be07caaf1ee82cc8e0e234753628805a1c8853e157e75ef373e82821d6367b1c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t secret[BOOT_SECRET_SIZE] = {};
    derive_secret(std::span<const uint8_t, 32>(c.efivar.data(), 32), std::span<const uint8_t, 32>(c.mixin.data(), 32),
                  c.id, secret);
    EXPECT_EQ(hex(secret), c.secret);
  }
}

TEST_F(boot_secret, pick_id_takes_the_first_image_id_else_the_last_id_else_the_default) {
  struct id_case {
    const char* name;
    std::string_view osrel;
    const char* id;
  };
  constexpr id_case cases[] = {
      {"image id after id", "ID=abc\nIMAGE_ID=xyz\n", "xyz"},
      {"image id before id", "IMAGE_ID=xyz\nID=abc\n", "xyz"},
      {"first image id wins", "IMAGE_ID=one\nIMAGE_ID=two\n", "one"},
      {"last id wins", "ID=abc\nID=def\n", "def"},
      {"empty image id is kept", "ID=abc\nIMAGE_ID=\n", ""},
      {"quotes, comments and blanks", "# IMAGE_ID=no\n\n  ID=\"quoted\"  \r\nNAME=x\n", "quoted"},
      {"similar keys do not count", "IDS=a\nIMAGE_IDX=b\nXID=c\n", "kivar"},
      {"no section", "", "kivar"},
      {"text ends at a NUL", std::string_view("ID=abc\n\0ID=def\n", 15), "abc"},
      {"no line end", "IMAGE_ID=last", "last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_ptr<char> id = pick_id(std::span<const char>(c.osrel.data(), c.osrel.size()));
    EXPECT_STREQ(id.get(), c.id);
  }
}

constexpr char16_t MIXIN[] = u"\\loader\\boot-secret-mixin";
constexpr uint32_t BOOT_ONLY = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Frees of pool blocks, with what they held when they went back.
struct freed_blocks {
  efi_status(EFIAPI* real_free)(void*) = nullptr;
  fake_memory* memory = nullptr;
  std::vector<std::vector<uint8_t>> contents;
};
freed_blocks* freed = nullptr;

efi_status EFIAPI recording_free_pool(void* buffer) {
  auto it = freed->memory->pool.find(buffer);
  if (it != freed->memory->pool.end()) {
    auto bytes = static_cast<const uint8_t*>(buffer);
    freed->contents.emplace_back(bytes, bytes + it->second);
  }
  return freed->real_free(buffer);
}

bool contains(std::span<const uint8_t> haystack, std::span<const uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// One installation: an image with its ".osrel", a writable volume with "\loader", the variable
// store and a seed table; boot() simulates a reboot with a new seed.
class boot_secret_flow : public stub_test {
 protected:
  fake_config_tables tables;
  fake_file_system fs;
  int device = 0;
  int other_device = 0;
  std::string image = "....ID=abc\nIMAGE_ID=xyz\n";
  efi_loaded_image_protocol loaded_image{};
  located_section osrel{image.size() - 4, 4, 0, 0};
  std::vector<uint8_t> table = seed_table_bytes(pattern(32, 1, 3));
  freed_blocks frees;

  boot_secret_flow() {
    tables.install(fw);
    tables.add(RANDOM_SEED_TABLE_GUID, table.data());
    fs.writable = true;
    fs.add_directory(u"\\loader");
    fs.install(handles, &device);
    loaded_image.DeviceHandle = &device;
    loaded_image.ImageBase = image.data();
    loaded_image.ImageSize = image.size();
    frees.real_free = fw.boot_services.FreePool;
    frees.memory = &memory;
    freed = &frees;
    fw.boot_services.FreePool = recording_free_pool;
  }
  ~boot_secret_flow() override {
    EXPECT_EQ(fs.live_handles(), 0u);
    freed = nullptr;
  }

  // Back to a first boot: no variable, an empty "\loader", the fixture's seed table, no faults.
  void boot_secret_flow_reset() {
    variables.store.clear();
    variables.fail_get.clear();
    variables.fail_set.clear();
    fs.root.children.clear();
    fs.add_directory(u"\\loader");
    fs.writable = true;
    fs.open_volume_status = EFI_SUCCESS;
    loaded_image.DeviceHandle = &device;
    table = seed_table_bytes(pattern(32, 1, 3));
    tables.entries.clear();
    tables.add(RANDOM_SEED_TABLE_GUID, table.data());
    console.calls.clear();
  }

  void reboot_with_seed(std::vector<uint8_t> seed) {
    variables.reboot();
    table = seed_table_bytes(seed);
    tables.entries.clear();
    tables.add(RANDOM_SEED_TABLE_GUID, table.data());
  }

  efi_status prepare(std::array<uint8_t, BOOT_SECRET_SIZE>* out) {
    *out = {};
    return prepare_boot_secret(&loaded_image, osrel, *out);
  }

  std::vector<uint8_t> variable() const {
    const auto* v = variables.find(LOADER_VENDOR_GUID, u"LoaderBootSecret");
    return v ? v->data : std::vector<uint8_t>{};
  }
  std::vector<uint8_t> mixin() {
    fake_fs_node* n = fs.find(MIXIN);
    return n ? n->content : std::vector<uint8_t>{};
  }
  // A freed pool block that still held one of these bytes strings.
  bool freed_holding(std::span<const uint8_t> secret) const {
    for (const auto& block : frees.contents)
      if (contains(block, secret))
        return true;
    return false;
  }
};

std::array<uint8_t, 32> made_from(std::vector<uint8_t> table, std::vector<uint8_t>* out_evolved = nullptr) {
  std::array<uint8_t, 32> secret{};
  random_seed_make_secret(reinterpret_cast<random_seed_table*>(table.data()), secret);
  if (out_evolved)
    *out_evolved = table;
  return secret;
}

TEST_F(boot_secret_flow, first_boot_creates_both_inputs_and_evolves_the_seed_twice_later_boots_give_the_same_secret) {
  std::vector<uint8_t> installed = table;
  std::vector<uint8_t> evolved_once;
  std::vector<uint8_t> evolved_twice;
  std::array<uint8_t, 32> want_variable = made_from(installed, &evolved_once);
  std::array<uint8_t, 32> want_mixin = made_from(evolved_once, &evolved_twice);

  std::array<uint8_t, BOOT_SECRET_SIZE> first{};
  ASSERT_EQ(prepare(&first), EFI_SUCCESS);
  const auto* v = variables.find(LOADER_VENDOR_GUID, u"LoaderBootSecret");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, BOOT_ONLY);
  EXPECT_EQ(v->data, std::vector<uint8_t>(want_variable.begin(), want_variable.end()));
  EXPECT_EQ(mixin(), std::vector<uint8_t>(want_mixin.begin(), want_mixin.end()));
  EXPECT_EQ(fs.find(MIXIN)->flushes, 1u);
  EXPECT_EQ(fs.find(MIXIN)->flushed, mixin()) << "the mixin reached the disk";
  EXPECT_EQ(table, evolved_twice) << "the kernel gets the seed evolved twice";
  std::array<uint8_t, 32> want{};
  derive_secret(want_variable, want_mixin, "xyz", want);
  EXPECT_EQ(first, want);

  // Whatever the new seed, nothing is rewritten and the secret stays.
  for (uint8_t start : {uint8_t{0x40}, uint8_t{0x80}}) {
    SCOPED_TRACE(start);
    std::vector<uint8_t> seed = pattern(64, start, 7);
    reboot_with_seed(seed);
    size_t flushes = fs.find(MIXIN)->flushes;
    size_t sets = variables.set_calls;
    std::array<uint8_t, BOOT_SECRET_SIZE> again{};
    ASSERT_EQ(prepare(&again), EFI_SUCCESS);
    EXPECT_EQ(again, first);
    EXPECT_EQ(mixin(), std::vector<uint8_t>(want_mixin.begin(), want_mixin.end()));
    EXPECT_EQ(fs.find(MIXIN)->flushes, flushes);
    EXPECT_EQ(variables.set_calls, sets);
    EXPECT_EQ(table, seed_table_bytes(seed)) << "the seed is only evolved by a creation";
  }

  // Each input changes the secret: a new mixin, then a new variable.
  std::array<uint8_t, BOOT_SECRET_SIZE> changed{};
  fs.find(u"\\loader")->children.clear();
  ASSERT_EQ(prepare(&changed), EFI_SUCCESS);
  EXPECT_NE(changed, first);
  std::array<uint8_t, BOOT_SECRET_SIZE> changed_again{};
  variables.erase(LOADER_VENDOR_GUID, u"LoaderBootSecret");
  ASSERT_EQ(prepare(&changed_again), EFI_SUCCESS);
  EXPECT_NE(changed_again, changed);
}

TEST_F(boot_secret_flow, secret_bytes_never_reach_a_log_line_or_a_freed_block) {
  max_log_level = LOG_DEBUG;
  std::array<uint8_t, BOOT_SECRET_SIZE> secret{};
  ASSERT_EQ(prepare(&secret), EFI_SUCCESS);
  reboot_with_seed(pattern(32, 9, 1));
  ASSERT_EQ(prepare(&secret), EFI_SUCCESS);
  // Paths that log after the variable was read: a mixin of the wrong size, a failed flush.
  std::vector<uint8_t> good_mixin = mixin();
  fs.find(MIXIN)->content.resize(20);
  std::array<uint8_t, BOOT_SECRET_SIZE> none{};
  EXPECT_EQ(prepare(&none), EFI_PROTOCOL_ERROR);
  fs.find(u"\\loader")->children.clear();
  fs.add_file(MIXIN, std::vector<uint8_t>{}).flush_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(prepare(&none), EFI_DEVICE_ERROR);
  std::vector<uint8_t> fresh_mixin = mixin();
  ASSERT_GT(log_count, 0u);

  std::vector<uint8_t> value = variable();
  std::string log = console.text();
  std::u16string units;
  for (const auto& call : console.calls)
    units += call.text;
  for (const auto& bytes : {std::vector<uint8_t>(secret.begin(), secret.end()), value, good_mixin, fresh_mixin}) {
    ASSERT_EQ(bytes.size(), 32u);
    std::string lower = hex(bytes);
    std::string upper = lower;
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(log.find(lower), std::string::npos);
    EXPECT_EQ(log.find(upper), std::string::npos);
    // Four bytes of a secret are already too many to show.
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
      EXPECT_EQ(log.find(lower.substr(2 * at, 8)), std::string::npos);
      std::u16string raw(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at) + 4);
      EXPECT_EQ(units.find(raw), std::u16string::npos);
      EXPECT_FALSE(contains(std::span(reinterpret_cast<const uint8_t*>(log.data()), log.size()),
                            std::span(bytes).subspan(at, 4)));
    }
    EXPECT_FALSE(freed_holding(bytes)) << "a buffer that held secret bytes was freed unwiped";
  }
}

TEST_F(boot_secret_flow, every_failure_leaves_the_secret_zero_logs_at_debug_and_replaces_nothing) {
  std::vector<uint8_t> big_table = seed_table_bytes(pattern(RANDOM_SEED_TABLE_MAX_SIZE + 1, 0, 1));
  std::vector<uint8_t> short_table = seed_table_bytes(pattern(31, 0, 1));
  std::vector<uint8_t> thirty_two(32, 0x5a);
  struct failure_case {
    const char* name;
    std::function<void()> arrange;
    efi_status want;
    const char* message;  // empty: nothing is logged
  };
  const failure_case cases[] = {
      {"no file system", [&] { loaded_image.DeviceHandle = &other_device; }, EFI_UNSUPPORTED, ""},
      {"volume does not open", [&] { fs.open_volume_status = EFI_MEDIA_CHANGED; }, EFI_MEDIA_CHANGED, ""},
      {"no seed table",
       [&] {
         tables.entries.clear();
         tables.sync();
       },
       EFI_NOT_FOUND, "No random seed available, not creating a boot secret."},
      {"null seed table",
       [&] {
         tables.entries.clear();
         tables.add(RANDOM_SEED_TABLE_GUID, nullptr);
       },
       EFI_NOT_FOUND, "No random seed available"},
      {"short seed table",
       [&] {
         tables.entries.clear();
         tables.add(RANDOM_SEED_TABLE_GUID, short_table.data());
       },
       EFI_NOT_FOUND, "Random seed is available, but too short."},
      // The size is outside input: such a table is neither hashed nor evolved.
      {"oversized seed table",
       [&] {
         tables.entries.clear();
         tables.add(RANDOM_SEED_TABLE_GUID, big_table.data());
       },
       EFI_NOT_FOUND, "but larger than 512 bytes"},
      {"variable of 31 bytes",
       [&] { variables.put(LOADER_VENDOR_GUID, u"LoaderBootSecret", pattern(31, 0, 1), BOOT_ONLY); },
       EFI_PROTOCOL_ERROR, "Unexpected size of BootSecret EFI variable, ignoring."},
      {"variable readable at runtime",
       [&] {
         variables.put(LOADER_VENDOR_GUID, u"LoaderBootSecret", thirty_two, BOOT_ONLY | EFI_VARIABLE_RUNTIME_ACCESS);
       },
       EFI_PROTOCOL_ERROR, "Unexpected attributes of BootSecret EFI variable, ignoring."},
      {"volatile variable",
       [&] { variables.put(LOADER_VENDOR_GUID, u"LoaderBootSecret", thirty_two, EFI_VARIABLE_BOOTSERVICE_ACCESS); },
       EFI_PROTOCOL_ERROR, "Unexpected attributes"},
      {"variable unreadable", [&] { variables.fail_get[u"LoaderBootSecret"] = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
       "Failed to read LoaderBootSecret EFI variable: Device error"},
      {"variable not writable", [&] { variables.fail_set[u"LoaderBootSecret"] = EFI_WRITE_PROTECTED; },
       EFI_WRITE_PROTECTED, "Failed to set boot secret EFI variable: Write protected"},
      {"no loader directory", [&] { fs.root.children.clear(); }, EFI_NOT_FOUND,
       "Failed to access the boot secret mixin file '\\loader\\boot-secret-mixin': Not found"},
      {"write-protected volume without a mixin", [&] { fs.writable = false; }, EFI_NOT_FOUND,
       "Failed to read the boot secret mixin file '\\loader\\boot-secret-mixin': Not found"},
      {"write-protected volume with an empty mixin",
       [&] {
         fs.writable = false;
         fs.add_file(MIXIN, std::vector<uint8_t>{});
       },
       EFI_PROTOCOL_ERROR, "is too short 0 < 32"},
      {"mixin of 20 bytes", [&] { fs.add_file(MIXIN, pattern(20, 0, 1)); }, EFI_PROTOCOL_ERROR,
       "Boot secret mixin file '\\loader\\boot-secret-mixin' is too short 20 < 32"},
      // The volume refuses to open it for writing, so it is read as it is.
      {"empty read-only mixin", [&] { fs.add_file(MIXIN, std::vector<uint8_t>{}).read_only = true; },
       EFI_PROTOCOL_ERROR, "is too short 0 < 32"},
      {"mixin info fails", [&] { fs.add_file(MIXIN, thirty_two).info_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
       "Failed to get boot secret mixin file '\\loader\\boot-secret-mixin' info: Device error"},
      {"mixin read fails", [&] { fs.add_file(MIXIN, thirty_two).read_fail_at = 8; }, EFI_DEVICE_ERROR,
       "Failed to read boot secret mixin file '\\loader\\boot-secret-mixin': Device error"},
      {"mixin shorter than it claims", [&] { fs.add_file(MIXIN, pattern(16, 0, 1)).reported_size = 32; },
       EFI_PROTOCOL_ERROR, "Unexpected size from Read(): 16 != 32"},
      {"mixin write fails", [&] { fs.add_file(MIXIN, std::vector<uint8_t>{}).write_status = EFI_VOLUME_FULL; },
       EFI_VOLUME_FULL, "Failed to write secret mixin file: Volume full"},
      {"mixin write is short", [&] { fs.add_file(MIXIN, std::vector<uint8_t>{}).write_limit = 31; }, EFI_LOAD_ERROR,
       "Short write while writing secret mixin file"},
      {"mixin flush fails", [&] { fs.add_file(MIXIN, std::vector<uint8_t>{}).flush_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "Failed to flush secret mixin file: Device error"},
  };
  max_log_level = LOG_DEBUG;
  std::vector<uint8_t> original_table = table;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boot_secret_flow_reset();
    c.arrange();
    std::vector<uint8_t> variable_before = variable();
    uint32_t attributes_before = 0;
    if (const auto* v = variables.find(LOADER_VENDOR_GUID, u"LoaderBootSecret"))
      attributes_before = v->attributes;
    std::array<uint8_t, BOOT_SECRET_SIZE> secret{};
    EXPECT_EQ(prepare(&secret), c.want);
    EXPECT_EQ(secret, (std::array<uint8_t, BOOT_SECRET_SIZE>{}));
    std::string log = console.text();
    if (*c.message)
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << "debug level only: " << log;
    // A variable of the wrong shape is never replaced.
    if (!variable_before.empty()) {
      EXPECT_EQ(variable(), variable_before);
      EXPECT_EQ(variables.find(LOADER_VENDOR_GUID, u"LoaderBootSecret")->attributes, attributes_before);
    }
    EXPECT_EQ(fs.live_handles(), 0u);
    EXPECT_EQ(memory.live_pool(), 0u);
  }
  EXPECT_EQ(big_table, seed_table_bytes(pattern(RANDOM_SEED_TABLE_MAX_SIZE + 1, 0, 1)));
  EXPECT_EQ(short_table, seed_table_bytes(pattern(31, 0, 1)));
}

TEST_F(boot_secret_flow, an_existing_mixin_is_used_as_it_is) {
  std::vector<uint8_t> value = pattern(32, 0x11, 1);
  std::vector<uint8_t> long_mixin = pattern(48, 0x90, 1);
  struct use_case {
    const char* name;
    bool writable;
    std::string osrel;
    std::string_view id;
  };
  const use_case cases[] = {
      {"48-byte mixin", true, "IMAGE_ID=xyz\n", "xyz"},
      {"write-protected volume", false, "IMAGE_ID=xyz\n", "xyz"},
      {"no .osrel section", true, "", "kivar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boot_secret_flow_reset();
    variables.put(LOADER_VENDOR_GUID, u"LoaderBootSecret", value, BOOT_ONLY);
    fs.add_file(MIXIN, long_mixin);
    fs.writable = c.writable;
    image = "...." + c.osrel;
    loaded_image.ImageBase = image.data();
    osrel = {c.osrel.size(), 4, 0, 0};
    std::vector<uint8_t> table_before = table;

    std::array<uint8_t, BOOT_SECRET_SIZE> secret{};
    ASSERT_EQ(prepare(&secret), EFI_SUCCESS);
    std::array<uint8_t, 32> want{};
    derive_secret(std::span<const uint8_t, 32>(value.data(), 32), std::span<const uint8_t, 32>(long_mixin.data(), 32),
                  c.id, want);
    EXPECT_EQ(secret, want);
    EXPECT_EQ(mixin(), long_mixin);
    EXPECT_EQ(table, table_before);
    EXPECT_EQ(fs.live_handles(), 0u);
  }
}

TEST_F(boot_secret_flow, an_image_without_a_device_has_no_secret_and_no_error) {
  loaded_image.DeviceHandle = nullptr;
  std::array<uint8_t, BOOT_SECRET_SIZE> secret{};
  EXPECT_EQ(prepare(&secret), EFI_SUCCESS);
  EXPECT_EQ(secret, (std::array<uint8_t, BOOT_SECRET_SIZE>{}));
  EXPECT_TRUE(variable().empty());
  EXPECT_EQ(log_count, 0u);
}

TEST_F(boot_secret_flow, programming_errors_are_assertions) {
  std::vector<uint8_t> short_table = seed_table_bytes(pattern(31, 0, 1));
  std::vector<uint8_t> big_table = seed_table_bytes(pattern(RANDOM_SEED_TABLE_MAX_SIZE + 1, 0, 1));
  std::array<uint8_t, 32> out{};
  EXPECT_EXIT(prepare_boot_secret(nullptr, osrel, out), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'loaded_image' failed");
  EXPECT_EXIT(random_seed_make_secret(nullptr, out), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'seed_table' failed");
  EXPECT_EXIT(random_seed_make_secret(reinterpret_cast<random_seed_table*>(short_table.data()), out),
              ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'seed_table->size >= SHA256_DIGEST_SIZE' failed");
  EXPECT_EXIT(random_seed_make_secret(reinterpret_cast<random_seed_table*>(big_table.data()), out),
              ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'seed_table->size <= RANDOM_SEED_TABLE_MAX_SIZE' failed");
}

// Every firmware call of a first boot, made to fail in turn: no secret comes out of a failed
// run, and nothing that held secret bytes is left allocated or freed unwiped.
TEST_F(boot_secret_flow, a_failure_of_any_firmware_call_leaves_no_secret_and_no_unwiped_block) {
  fw.reset_calls();
  std::array<uint8_t, BOOT_SECRET_SIZE> secret{};
  ASSERT_EQ(prepare(&secret), EFI_SUCCESS);
  std::vector<std::string> calls(fw.calls().begin(), fw.calls().end());
  ASSERT_GT(calls.size(), 10u);
  size_t failed_runs = 0;
  for (size_t k = 1; k <= calls.size(); k++) {
    // A refused allocation halts by design; a refused FreePool or Close leaves its resource.
    if (calls[k - 1] == "AllocatePool" || calls[k - 1] == "FreePool" || calls[k - 1] == "fs_close")
      continue;
    SCOPED_TRACE(calls[k - 1] + " #" + std::to_string(k));
    boot_secret_flow_reset();
    frees.contents.clear();
    fw.reset_calls();
    fw.fail_call(k, EFI_DEVICE_ERROR);
    std::array<uint8_t, BOOT_SECRET_SIZE> out{};
    efi_status s = prepare(&out);
    fw.reset_calls();
    if (s != EFI_SUCCESS) {
      failed_runs++;
      EXPECT_EQ(out, (std::array<uint8_t, BOOT_SECRET_SIZE>{}));
    }
    EXPECT_EQ(memory.live_pool(), 0u);
    EXPECT_EQ(fs.live_handles(), 0u);
    for (const auto& bytes : {variable(), mixin(), std::vector<uint8_t>(out.begin(), out.end())})
      if (bytes.size() == 32 && bytes != std::vector<uint8_t>(32))
        EXPECT_FALSE(freed_holding(bytes));
  }
  EXPECT_GT(failed_runs, 5u);
}

// The image on one volume, the ESP on another of the same disk: the mixin belongs to the image.
TEST_F(boot_secret_flow, the_mixin_lives_on_the_volume_the_image_was_loaded_from) {
  fake_file_system esp;
  int esp_device = 0;
  esp.writable = true;
  esp.add_directory(u"\\loader");
  esp.install(handles, &esp_device);
  std::array<uint8_t, BOOT_SECRET_SIZE> secret{};
  ASSERT_EQ(prepare(&secret), EFI_SUCCESS);
  EXPECT_EQ(mixin().size(), 32u);
  EXPECT_EQ(esp.find(MIXIN), nullptr);
  EXPECT_EQ(esp.opens, 0u);
}

}  // namespace
