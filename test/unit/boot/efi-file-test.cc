/*
 * Exercises the file helpers on fake volumes: reading whole files, fetching file information,
 * listing directories, finding a file by device path, and turning path text into the form the
 * firmware expects. The fixture puts one volume on a device handle and replaces the pool functions
 * with spies that fill new memory and inspect freed memory. Tests add nodes to the volume, open
 * its root and call the helpers on it. When the fixture is destroyed it checks that no file handle
 * on its volume is still open, so each test also covers closing, on success and on failure.
 */
#include "src/boot/efi-file.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "src/boot/util.h"
#include "test/fake-firmware/device-path-to-text.h"
#include "test/fake-firmware/file-system.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"

namespace {

// Must not be zero, or memory that was never written would pass the checks for zero bytes and for
// wiping.
constexpr uint8_t POISON = 0xaa;

// Pool spies: new allocations are filled with POISON, so bytes the code under test leaves
// unwritten show; every free records whether the buffer had been wiped.
struct freed_buffer {
  size_t size;
  bool wiped;
};
// The firmware calls the spies through plain function pointers with no context argument, so the
// state they need has to live outside the fixture. The fixture's constructor points these at its
// own members.
fake_memory* spied_memory = nullptr;
std::vector<freed_buffer>* spied_frees = nullptr;
efi_status(EFIAPI* real_allocate_pool)(efi_memory_type, size_t, void**) = nullptr;
efi_status(EFIAPI* real_free_pool)(void*) = nullptr;

efi_status EFIAPI poisoning_allocate_pool(efi_memory_type type, size_t size, void** buffer) {
  efi_status s = real_allocate_pool(type, size, buffer);
  // After a failed allocation there is no block to fill, so the buffer is touched only on success.
  if (s == EFI_SUCCESS)
    std::memset(*buffer, POISON, size);
  return s;
}

efi_status EFIAPI recording_free_pool(void* buffer) {
  // Size and contents are taken before the real free, which ends the life of the block. A pointer
  // the pool does not know is passed on without a record.
  auto it = spied_memory->pool.find(buffer);
  if (it != spied_memory->pool.end()) {
    auto bytes = static_cast<const uint8_t*>(buffer);
    bool wiped = true;
    for (size_t i = 0; i < it->second; i++)
      wiped = wiped && bytes[i] == 0;
    spied_frees->push_back({it->second, wiped});
  }
  return real_free_pool(buffer);
}

class efi_file : public stub_test {
 protected:
  fake_file_system fs;
  // Only the address matters: it serves as the handle of the device that carries the volume.
  int device = 0;
  std::vector<freed_buffer> frees;

  efi_file() {
    fs.install(handles, &device);
    // The real functions must be saved before the spies are put in place; the other way round each
    // spy would call itself without end.
    real_allocate_pool = fw.boot_services.AllocatePool;
    real_free_pool = fw.boot_services.FreePool;
    spied_memory = &memory;
    spied_frees = &frees;
    fw.boot_services.AllocatePool = poisoning_allocate_pool;
    fw.boot_services.FreePool = recording_free_pool;
  }

  // The test body has returned by now, so the file owners local to it have already closed their
  // handles.
  ~efi_file() override {
    // Every handle the code under test opened was closed again.
    EXPECT_EQ(fs.live_handles(), 0u);
  }

  file_owner root() {
    file_owner r;
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded and the owner is returned as it is.
    EXPECT_EQ(open_volume_root(&device, &r), EFI_SUCCESS);
    return r;
  }
};

struct read_case {
  const char* name;
  std::string content;
  // What the file information claims instead of the real length; nullopt leaves the length of the
  // content.
  std::optional<uint64_t> reported_size;
  // Upper bound on what one read returns, and SIZE_MAX means no bound. With 3, the ten bytes of
  // the short reads case arrive as 3, 3, 3 and 1.
  size_t read_limit;
  size_t want_size;
};

TEST_F(efi_file, file_read_returns_what_was_read_and_zeros_after_it) {
  // Two full chunks and 5 bytes over, so at least three reads are needed. The letters repeat every
  // 23 bytes, so a chunk placed at a wrong offset shows unless the shift is a multiple of 23.
  std::string big(2 * FILE_READ_CHUNK_SIZE + 5, 'x');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = static_cast<char>('a' + i % 23);
  const read_case cases[] = {
      {"empty file", "", std::nullopt, SIZE_MAX, 0},
      {"odd size", "abc", std::nullopt, SIZE_MAX, 3},
      {"even size", "abcd", std::nullopt, SIZE_MAX, 4},
      {"short reads", "0123456789", std::nullopt, 3, 10},
      {"larger than a chunk", big, std::nullopt, SIZE_MAX, big.size()},
      // The file ends before its reported size: the zeros follow the 3 bytes, not the 10.
      {"early end, odd remainder", "abc", 10, SIZE_MAX, 3},
      {"early end, even remainder", "abcd", 9, SIZE_MAX, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs.root.children.clear();
    fake_fs_node& file = fs.add_file(u"\\dir\\f.bin", c.content);
    file.reported_size = c.reported_size;
    fs.read_limit = c.read_limit;
    // Reset for each case, so the bound checked at the end of the loop concerns this file's reads
    // alone.
    fs.largest_read_request = 0;

    auto dir = root();
    pool_ptr<char> owner;
    size_t size = 0;
    ASSERT_EQ(file_read(dir.get(), u"\\dir\\f.bin", &owner, &size), EFI_SUCCESS);
    const char* content = owner.get();
    ASSERT_EQ(size, c.want_size);
    EXPECT_EQ(std::string(content, size), c.content.substr(0, size));
    // The zeros must hold a whole UTF-16 NUL at an even offset. After 3 bytes that unit is at 4
    // and 5, so bytes 3 to 5 are zero; after 4 bytes it is at 4 and 5 directly, and two zeros are
    // enough.
    size_t zeros = size % 2 == 1 ? 3 : 2;
    // Fatal, because the loop below would otherwise read past the end of the block.
    ASSERT_GE(memory.pool.at(owner.get()), size + zeros);
    for (size_t i = size; i < size + zeros; i++)
      EXPECT_EQ(content[i], 0) << "byte " << i;
    EXPECT_LE(fs.largest_read_request, FILE_READ_CHUNK_SIZE);
  }
}

TEST_F(efi_file, empty_file_is_two_zero_bytes) {
  fs.add_file(u"empty", "");
  auto dir = root();
  pool_ptr<char> owner;
  // Starts at 1 so that a size of 0 must have been written by the call.
  size_t size = 1;
  ASSERT_EQ(file_read(dir.get(), u"empty", &owner, &size), EFI_SUCCESS);
  const char* content = owner.get();
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(memory.pool.at(owner.get()), 2u);
  EXPECT_EQ(std::memcmp(content, "\0\0", 2), 0);
}

TEST_F(efi_file, size_limit_and_refused_allocation_fail_the_read) {
  struct limit_case {
    const char* name;
    // The file really holds 3 bytes; the limit is applied to the size it reports. At UINT64_MAX,
    // adding two bytes for the trailing zeros would wrap round to 1, so the check has to come
    // before that sum is used.
    uint64_t reported_size;
    bool refuse_buffer;
    efi_status want;
  } cases[] = {
      {"one byte over the limit", FILE_READ_MAX_SIZE + 1, false, EFI_BAD_BUFFER_SIZE},
      {"absurd size", UINT64_MAX, false, EFI_BAD_BUFFER_SIZE},
      // The limit itself passes; the pool refusing that much is a failed read, not a halt.
      {"exactly the limit, pool refuses", FILE_READ_MAX_SIZE, true, EFI_OUT_OF_RESOURCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs.root.children.clear();
    fs.add_file(u"huge", "abc").reported_size = c.reported_size;
    auto dir = root();
    // A block of its own, so a written owner shows as a different pointer.
    pool_ptr<char> content{static_cast<char*>(xmalloc(1))};
    const char* sentinel = content.get();
    // Exactly one more allocation, the information record, shows that an excessive size is turned
    // down before memory is requested for the content.
    size_t allocations_before = memory.pool_allocations;
    if (c.refuse_buffer)
      memory.fail_after(1, 1);  // the information record is allocated, the content buffer is not
    size_t size = 7;
    EXPECT_EQ(file_read(dir.get(), u"huge", &content, &size), c.want);
    EXPECT_EQ(content.get(), sentinel);
    EXPECT_EQ(size, 7u);
    if (!c.refuse_buffer)
      EXPECT_EQ(memory.pool_allocations - allocations_before, 1u);  // no content buffer was tried
    // Ends the injected failure, so that it cannot reach allocations made after this case.
    memory.stop_failing();
  }
}

TEST_F(efi_file, failing_read_wipes_the_partial_buffer_and_closes_the_file) {
  std::string secret(100, 's');
  fake_fs_node& file = fs.add_file(u"cred", secret);
  // At most 16 bytes arrive per read, so part of the 100 bytes is already in the buffer when the
  // device error comes.
  file.read_fail_at = 40;
  fs.read_limit = 16;
  auto dir = root();
  pool_ptr<char> content;
  size_t size = 0;
  EXPECT_EQ(file_read(dir.get(), u"cred", &content, &size), EFI_DEVICE_ERROR);
  EXPECT_EQ(content.get(), nullptr);
  bool content_buffer_freed = false;
  for (const auto& f : frees)
    if (f.size == secret.size() + 2) {
      content_buffer_freed = true;
      EXPECT_TRUE(f.wiped);
    }
  // Without this the test would also pass if no buffer of that size had ever been freed.
  EXPECT_TRUE(content_buffer_freed);
}

TEST_F(efi_file, open_and_information_failures_are_returned) {
  fs.add_file(u"denied", "x").open_status = EFI_ACCESS_DENIED;
  fs.add_file(u"no-info", "x").info_status = EFI_DEVICE_ERROR;
  struct failure_case {
    const char16_t* name;
    efi_status want;
  } cases[] = {
      {u"missing", EFI_NOT_FOUND},
      {u"denied", EFI_ACCESS_DENIED},
      {u"no-info", EFI_DEVICE_ERROR},
  };
  auto dir = root();
  for (const auto& c : cases) {
    // Narrows each UTF-16 unit to a char for the trace, which is enough for these ASCII names.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    pool_ptr<char> content;
    size_t size = 0;
    EXPECT_EQ(file_read(dir.get(), c.name, &content, &size), c.want);
    EXPECT_EQ(content.get(), nullptr);
  }
}

TEST_F(efi_file, read_claiming_more_than_asked_is_an_assertion) {
  // The read asks for 6 bytes and is told that 7 were delivered. Trusting that count would make
  // the remaining length wrap below zero.
  fs.add_file(u"liar", "abcdef").read_over_report = 1;
  // The root is opened inside the child process. The halt skips its destructors, but the handle
  // left open there is not seen by the parent's check.
  EXPECT_EXIT(
      {
        auto dir = root();
        pool_ptr<char> content;
        size_t size = 0;
        file_read(dir.get(), u"liar", &content, &size);
      },
      ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'chunk <= remaining' failed");
}

TEST_F(efi_file, file_information_with_a_long_name_takes_one_retry) {
  // 300 characters take 600 bytes before the NUL, too many for the buffer of the first attempt.
  std::u16string name(300, u'n');
  fs.add_file(name, "x");
  auto dir = root();
  efi_file_protocol* raw = nullptr;
  ASSERT_EQ(dir.get()->Open(dir.get(), &raw, name.c_str(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  // Owned at once, so the handle is closed even if a fatal assertion below leaves the test early.
  file_owner file{raw};
  // Counts from here, so only the calls made by get_file_info are measured: one that finds the
  // buffer too small and one that succeeds.
  fs.info_calls = 0;
  pool_ptr<efi_file_info> owner;
  ASSERT_EQ(get_file_info(file.get(), &owner), EFI_SUCCESS);
  const efi_file_info* info = owner.get();
  EXPECT_EQ(fs.info_calls, 2u);
  EXPECT_EQ(std::u16string(info->FileName), name);
  EXPECT_EQ(info->FileSize, 1u);
}

TEST_F(efi_file, file_named_by_a_device_path_comes_from_the_longest_matching_volume) {
  fake_file_system inner;
  int inner_device = 0;
  // The path of the outer device is a prefix of the inner one, so a file below the inner device
  // matches both volumes and the longer match has to be chosen.
  handles.add_device_path(&device, device_path_builder{}.pci(1, 0).end());
  handles.add_device_path(&inner_device, device_path_builder{}.pci(1, 0).pci(2, 0).end());
  inner.install(handles, &inner_device);
  fs.add_file(u"\\outer.txt", "outer");
  inner.add_file(u"\\EFI\\inner.txt", "inner");
  // This handle has a device path but no file system, so matching the path alone must not be
  // enough.
  int no_volume = 0;
  handles.add_device_path(&no_volume, device_path_builder{}.pci(3, 0).end());

  struct load_case {
    const char* name;
    std::vector<uint8_t> path;
    efi_status want;
    std::string want_content;
  } cases[] = {
      {"outer volume", device_path_builder{}.pci(1, 0).file(u"\\outer.txt").end(), EFI_SUCCESS, "outer"},
      {"inner volume wins by length", device_path_builder{}.pci(1, 0).pci(2, 0).file(u"\\EFI").file(u"inner.txt").end(),
       EFI_SUCCESS, "inner"},
      {"no volume on the path", device_path_builder{}.pci(3, 0).file(u"\\outer.txt").end(), EFI_NOT_FOUND, ""},
      // The path stops at the volume: no file to read, and no assertion on an empty name.
      {"path names only the volume", device_path_builder{}.pci(1, 0).pci(2, 0).end(), EFI_NOT_FOUND, ""},
      {"broken file node", device_path_builder{}.pci(1, 0).node_with_length(4, 4, 1).end(), EFI_INVALID_PARAMETER, ""},
      {"file missing", device_path_builder{}.pci(1, 0).file(u"\\none").end(), EFI_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_ptr<char> owner;
    size_t size = 0;
    ASSERT_EQ(load_file_from_simple_filesystem(as_device_path(c.path), &owner, &size), c.want);
    const char* content = owner.get();
    if (c.want == EFI_SUCCESS)
      EXPECT_EQ(std::string(content, size), c.want_content);
    // The fixture checks only its own volume, so handles on this second one are checked here.
    EXPECT_EQ(inner.live_handles(), 0u);
  }

  // With the firmware's renderer the text of a single file node is the same name.
  fake_device_path_to_text to_text;
  // Installed only now: the cases above had to build the file name without the firmware's help,
  // joining the nodes \EFI and inner.txt into one path.
  to_text.install(handles);
  auto path = device_path_builder{}.pci(1, 0).pci(2, 0).file(u"\\EFI\\inner.txt").end();
  pool_ptr<char> owner;
  size_t size = 0;
  ASSERT_EQ(load_file_from_simple_filesystem(as_device_path(path), &owner, &size), EFI_SUCCESS);
  const char* content = owner.get();
  EXPECT_EQ(std::string(content, size), "inner");
  EXPECT_EQ(to_text.calls, 1u);
}

TEST_F(efi_file, open_directory_accepts_only_directories) {
  fs.add_directory(u"\\loader\\addons");
  fs.add_file(u"\\loader\\file", "x");
  // The directory can be opened but its information cannot be read, so it cannot be told from a
  // file. That status is returned as it is.
  fs.add_directory(u"\\broken").info_status = EFI_VOLUME_CORRUPTED;
  struct dir_case {
    const char16_t* path;
    efi_status want;
  } cases[] = {
      {u"\\loader\\addons", EFI_SUCCESS},
      {u"\\loader\\file", EFI_LOAD_ERROR},
      {u"\\loader\\none", EFI_NOT_FOUND},
      {u"\\broken", EFI_VOLUME_CORRUPTED},
  };
  auto r = root();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
    file_owner dir;
    // A file opens without trouble and is refused afterwards, so its handle has to be closed
    // again; the fixture's destructor would report it otherwise.
    EXPECT_EQ(open_directory(r.get(), c.path, &dir), c.want);
    if (c.want == EFI_SUCCESS)
      ASSERT_NE(dir.get(), nullptr);
    else
      EXPECT_EQ(dir.get(), nullptr);
  }
}

// Calls readdir until it fails or reports the end, and returns the names gathered so far in both
// cases, with the last status in out_status. Directories get a trailing slash so that they can be
// told apart in the list.
std::vector<std::u16string> list_directory(efi_file_protocol* dir, efi_status* out_status) {
  std::vector<std::u16string> names;
  // One buffer and its size are carried through all the calls, so readdir can reuse the block and
  // replace it when an entry does not fit.
  pool_ptr<efi_file_info> entry;
  size_t entry_size = 0;
  for (;;) {
    *out_status = readdir(dir, &entry, &entry_size);
    if (*out_status != EFI_SUCCESS)
      return names;  // the buffer stays with the caller's owner
    // The end of a directory is a success with no entry, so the status alone does not stop the
    // loop.
    if (!entry) {
      EXPECT_EQ(entry_size, 0u);
      return names;
    }
    // Copied, because the next call may overwrite or replace the buffer.
    std::u16string name = entry.get()->FileName;
    if (entry.get()->Attribute & EFI_FILE_DIRECTORY)
      name += u"/";
    names.push_back(name);
  }
}

TEST_F(efi_file, readdir_lists_every_entry_and_grows_its_buffer) {
  // This entry needs over 800 bytes and comes after shorter ones, so the buffer has to grow in
  // mid-listing. The short b.raw behind it shows that nothing is lost or repeated afterwards.
  std::u16string long_name(400, u'l');
  fs.add_file(u"\\d\\a.cred", "1");
  fs.add_directory(u"\\d\\sub");
  fs.add_file(u"\\d\\" + long_name, "2");
  fs.add_file(u"\\d\\b.raw", "3");
  auto r = root();
  file_owner dir;
  ASSERT_EQ(open_directory(r.get(), u"\\d", &dir), EFI_SUCCESS);
  efi_status s = EFI_ABORTED;
  auto names = list_directory(dir.get(), &s);
  EXPECT_EQ(s, EFI_SUCCESS);
  // The dot entries are passed through, so callers that do not want them have to skip them.
  std::vector<std::u16string> want = {u"./", u"../", u"a.cred", u"sub/", long_name, u"b.raw"};
  EXPECT_EQ(names, want);
}

TEST_F(efi_file, readdir_of_an_empty_directory_ends_on_the_first_call) {
  auto r = root();
  pool_ptr<efi_file_info> entry;
  size_t entry_size = 0;
  // A null entry and a size of 0 mean that nothing was listed and no buffer is held.
  ASSERT_EQ(readdir(r.get(), &entry, &entry_size), EFI_SUCCESS);
  EXPECT_EQ(entry.get(), nullptr);
  EXPECT_EQ(entry_size, 0u);
}

TEST_F(efi_file, readdir_failure_leaves_the_buffer_with_the_caller) {
  fs.add_file(u"\\d\\one", "1");
  fs.add_file(u"\\d\\two", "2");
  fs.add_directory(u"\\d").read_fail_at = 3;  // after ".", ".." and "one"
  auto r = root();
  file_owner dir;
  ASSERT_EQ(open_directory(r.get(), u"\\d", &dir), EFI_SUCCESS);
  efi_status s = EFI_SUCCESS;
  auto names = list_directory(dir.get(), &s);
  EXPECT_EQ(s, EFI_DEVICE_ERROR);
  // The entries read before the error are kept; only "two" is missing.
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(efi_file, convert_efi_path_uses_single_backslashes) {
  struct convert_case {
    std::u16string in;
    std::u16string want;
  } cases[] = {
      {u"/EFI//Boot/a.efi", u"\\EFI\\Boot\\a.efi"},
      {u"\\\\EFI\\\\\\x", u"\\EFI\\x"},
      {u"a/", u"a\\"},
      {u"", u""},
  };
  for (auto& c : cases) {
    // The text is rewritten in place and can only get shorter: /EFI//Boot/a.efi goes from 16
    // characters to 15. The string object keeps its old length, so the result is read up to its
    // NUL.
    convert_efi_path(c.in.data());
    EXPECT_EQ(std::u16string(c.in.c_str()), c.want);
  }
  EXPECT_EXIT(convert_efi_path(nullptr), ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'path' failed");
}

struct extra_case {
  const char* name;
  // Each string becomes a file node of its own, so the helper has to join them with exactly one
  // separator.
  std::vector<std::u16string> nodes;
  const char16_t* want;  // null: no companion directory
};

// A counter is a plus and digits, optionally a dash and more digits, and must be followed by a dot
// or the end of the name. It is cut out before .extra.d is added: a+3-0.efi becomes a.efi and then
// a.efi.extra.d. Anything else stays in the name, including 18446744073709551616, which is 2^64
// and one more than 64 bits can hold.
const extra_case EXTRA_CASES[] = {
    {"counter with tries done", {u"\\EFI", u"Boot", u"a+3-0.efi"}, u"\\EFI\\Boot\\a.efi.extra.d"},
    {"slashes, doubled separators, counter", {u"/EFI//Boot/", u"/a+3.efi"}, u"\\EFI\\Boot\\a.efi.extra.d"},
    {"plain name", {u"\\EFI\\Boot\\a.efi"}, u"\\EFI\\Boot\\a.efi.extra.d"},
    {"no digits after the plus", {u"\\EFI\\Boot\\a+x.efi"}, u"\\EFI\\Boot\\a+x.efi.extra.d"},
    {"counter without extension", {u"\\EFI\\Boot\\a+3"}, u"\\EFI\\Boot\\a.extra.d"},
    {"counter then another plus", {u"\\a+3.b+4.efi"}, u"\\a.b+4.efi.extra.d"},
    {"dash without digits", {u"\\a+3-.efi"}, u"\\a+3-.efi.extra.d"},
    {"letter after the digits", {u"\\a+3-1x.efi"}, u"\\a+3-1x.efi.extra.d"},
    {"counter overflows 64 bits", {u"\\a+18446744073709551616.efi"}, u"\\a+18446744073709551616.efi.extra.d"},
    // Only the file name carries a counter.
    {"plus in a directory name", {u"\\EFI\\v+2.0\\a.efi"}, u"\\EFI\\v+2.0\\a.efi.extra.d"},
    {"plus in a directory and in the name", {u"\\EFI\\x+1\\a+3-1.efi"}, u"\\EFI\\x+1\\a.efi.extra.d"},
};

TEST_F(efi_file, companion_directory_of_the_image) {
  fake_device_path_to_text to_text;
  // The pass without the protocol must come first, since the installation is not undone. Both ways
  // of producing the text have to give the same directory.
  for (bool with_protocol : {false, true}) {
    if (with_protocol)
      to_text.install(handles);
    for (const auto& c : EXTRA_CASES) {
      SCOPED_TRACE(std::string(c.name) + (with_protocol ? " (protocol)" : ""));
      device_path_builder b;
      for (const auto& n : c.nodes)
        b.file(n);
      auto path = b.end();
      pool_ptr<char16_t> dir = image_extra_directory(as_device_path(path));
      ASSERT_NE(dir.get(), nullptr);
      EXPECT_EQ(std::u16string(dir.get()), c.want);
    }
  }
  // Shows that the second pass really used the protocol and did not repeat the first.
  EXPECT_GT(to_text.calls, 0u);
}

TEST_F(efi_file, no_companion_directory_for_other_paths) {
  struct none_case {
    const char* name;
    std::vector<uint8_t> path;
  } cases[] = {
      {"other node first", device_path_builder{}.pci(1, 0).file(u"\\a.efi").end()},
      {"other node after the file", device_path_builder{}.file(u"\\a.efi").uri("x").end()},
      {"instance end", device_path_builder{}.file(u"\\a.efi").instance_end().file(u"\\b.efi").end()},
      // Used to reach the path conversion with no text and assert.
      {"end node only", device_path_builder{}.end()},
      {"short node", device_path_builder{}.file(u"\\a.efi").node_with_length(4, 4, 3).end()},
  };
  // A companion directory exists only for a path made of file nodes up to its final end node. Any
  // other path gives null without a halt, and so does a null path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image_extra_directory(as_device_path(c.path)).get(), nullptr);
  }
  EXPECT_EQ(image_extra_directory(nullptr).get(), nullptr);
}

TEST_F(efi_file, null_arguments_are_assertions) {
  // Opened for real, so that in the calls using it the null name is the only bad argument and its
  // assertion is the one reached.
  auto r = root();
  pool_ptr<char> content;
  size_t size = 0;
  pool_ptr<efi_file_info> entry;
  file_owner dir;
  EXPECT_EXIT(file_read(nullptr, u"x", &content, &size), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'dir' failed");
  EXPECT_EXIT(file_read(r.get(), nullptr, &content, &size), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'name' failed");
  EXPECT_EXIT(get_file_info(nullptr, &entry), ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'handle' failed");
  EXPECT_EXIT(readdir(nullptr, &entry, &size), ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'handle' failed");
  EXPECT_EXIT(open_directory(nullptr, u"x", &dir), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'root' failed");
  EXPECT_EXIT(load_file_from_simple_filesystem(nullptr, &content, &size), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'device_path' failed");
}

}  // namespace
