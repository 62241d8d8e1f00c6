/*
 * Packs files and literal sections into cpio archives against fake firmware and compares the
 * results byte for byte with hand-written bytes or with a test builder. The fixture puts a fake
 * file system on a device handle and replaces three boot services with spies, which log pool
 * allocations, frees and memory copies in one shared record and then forward to the fake firmware.
 * Tests that go through pack() get a copy of the bytes with the archive already released, while
 * those that call the packers directly release a finished archive themselves. The cases move from
 * single fields and records through whole archives to refused memory, faulty volumes and TPM
 * measurement.
 */
#include "src/boot/cpio.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "src/boot/efi-file.h"
#include "src/boot/util.h"
#include "test/fake-firmware/file-system.h"
#include "test/fake-firmware/stall.h"
#include "test/fake-firmware/tcg2.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-cpio-builder.h"
#include "test/unit/builders/stub-device-path-builder.h"

namespace {

using namespace std::string_view_literals;

// Must stay the fixture's image path with ".extra.d" appended: packing with a null drop-in
// directory looks here, so a change to image_path without a change here makes the tests find no
// files.
constexpr std::u16string_view EXTRA_DIR = u"\\EFI\\corvane\\uki.efi.extra.d";

std::u16string in_extra(std::u16string_view name) {
  return std::u16string(EXTRA_DIR) + u"\\" + std::u16string(name);
}

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// Copies the bytes out, so the result stays valid after the archive is given to xfree.
std::vector<uint8_t> bytes_of(const iovec& v) {
  auto p = static_cast<const uint8_t*>(v.iov_base);
  return {p, p + v.iov_len};
}

// The EV_IPL record the firmware receives, written out from the record layout: Size, HeaderSize
// 14, HeaderVersion 1, PCRIndex, EventType 13, then the description with its NUL.
std::vector<uint8_t> want_ipl_record(uint32_t pcr, std::u16string_view description) {
  std::vector<uint8_t> out;
  auto u32 = [&out](uint32_t v) {
    // Emits the lowest byte first, so 13 becomes 0d 00 00 00, the same on any host.
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<uint8_t>(v >> shift));
  };
  // 18 is the Size field itself (4) plus the 14 header bytes (4 + 2 + 4 + 4). The description adds
  // two bytes per unit and two for its NUL: "Credentials initrd" has 18 units, so Size is 18 + 19
  // * 2 = 56.
  u32(static_cast<uint32_t>(18 + (description.size() + 1) * 2));
  u32(14);
  // HeaderVersion is 16 bits wide, hence two bytes here where the neighbouring fields go through
  // the four-byte helper.
  out.push_back(1);
  out.push_back(0);
  u32(pcr);
  u32(13);
  for (char16_t c : description) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Firmware spies. Copies through CopyMem are counted; pool allocations are recorded and those
// above a threshold refused; frees record whether the block had been wiped.
struct pool_spy {
  // The services that were in place before the spies. The spies forward to them, so the fake
  // firmware's own bookkeeping and failure injection keep working underneath.
  efi_status(EFIAPI* real_allocate)(efi_memory_type, size_t, void**) = nullptr;
  efi_status(EFIAPI* real_free)(void*) = nullptr;
  void(EFIAPI* real_copy)(void*, const void*, size_t) = nullptr;
  // Its pool map gives the size of a live block by address, which a free call does not carry.
  fake_memory* memory = nullptr;
  // The default refuses nothing, since no size can exceed SIZE_MAX.
  size_t refuse_above = SIZE_MAX;
  std::vector<size_t> allocations;  // sizes asked for, refused ones included
  struct copy {
    uintptr_t destination;
    size_t length;
  };
  // Destinations are kept as integers so that they can be compared with the bounds of an
  // allocation later, when the copy is long done.
  std::vector<copy> copies;
  struct freed {
    size_t size;
    bool wiped;
  };
  std::vector<freed> frees;
};
// Boot services are plain function pointers without a context argument, so the spies reach the
// current fixture through this global. It is set only while a fixture is alive.
pool_spy* spy = nullptr;

// Logs the size before deciding, so an index into the log counts refused requests too. A request
// refused here does not reach the fake memory and so does not count towards its fail_after.
efi_status EFIAPI spy_allocate_pool(efi_memory_type type, size_t size, void** buffer) {
  spy->allocations.push_back(size);
  if (size > spy->refuse_above)
    return EFI_OUT_OF_RESOURCES;
  return spy->real_allocate(type, size, buffer);
}

// The block has to be inspected before the real free runs, because its bytes and its size in the
// pool map are no longer available afterwards. An address the map does not know is passed on
// without being logged.
efi_status EFIAPI spy_free_pool(void* buffer) {
  auto it = spy->memory->pool.find(buffer);
  if (it != spy->memory->pool.end()) {
    auto bytes = static_cast<const uint8_t*>(buffer);
    bool wiped = true;
    for (size_t i = 0; i < it->second; i++)
      wiped = wiped && bytes[i] == 0;
    spy->frees.push_back({it->second, wiped});
  }
  return spy->real_free(buffer);
}

void EFIAPI spy_copy_mem(void* destination, const void* source, size_t length) {
  spy->copies.push_back({reinterpret_cast<uintptr_t>(destination), length});
  spy->real_copy(destination, source, length);
}

// Common setup for the cases: an image loaded from a device that carries a fake file system, with
// the spies hooked in. No TPM is present unless a test installs fake_tcg2.
class cpio : public stub_test {
 public:
  fake_file_system fs;
  // Only the address matters: it serves as the device handle.
  int device = 0;
  std::vector<uint8_t> image_path = device_path_builder{}.file(u"\\EFI").file(u"corvane\\uki.efi").end();
  efi_loaded_image_protocol loaded_image{};
  pool_spy pools;

  // The order matters: the real pointers are saved before the table is overwritten, otherwise a
  // spy would forward to itself without end, and spy is set before the first hook goes in because
  // the hooks dereference it.
  cpio() {
    fs.install(handles, &device);
    loaded_image.DeviceHandle = &device;
    loaded_image.FilePath = const_cast<efi_device_path_protocol*>(as_device_path(image_path));
    pools.real_allocate = fw.boot_services.AllocatePool;
    pools.real_free = fw.boot_services.FreePool;
    pools.real_copy = fw.boot_services.CopyMem;
    pools.memory = &memory;
    spy = &pools;
    fw.boot_services.AllocatePool = spy_allocate_pool;
    fw.boot_services.FreePool = spy_free_pool;
    fw.boot_services.CopyMem = spy_copy_mem;
  }

  // Checks after each test, failure paths included, that the volume, directory and file handles
  // opened while packing were closed again. Once spy is null, a call through the hooked services
  // would dereference null.
  ~cpio() override {
    EXPECT_EQ(fs.live_handles(), 0u);
    spy = nullptr;
  }

  // Result of one pack() call. bytes is empty both on failure and when there was nothing to pack;
  // archive_written tells the two apart.
  struct packed {
    efi_status status;
    std::vector<uint8_t> bytes;
    bool measured;
    bool archive_written;  // the out-parameters were touched
  };

  // Runs one sidecar row and sorts the outcome into three cases by what became of the iovec: still
  // the sentinel (failure), a null base (success with nothing to pack), or a real base (an
  // archive, which is copied and freed here).
  packed pack(const cpio_sidecar& row) {
    // Neither null nor a real block, so both a stored archive and a stored null differ from it. It
    // is only compared, not dereferenced.
    const iovec untouched{reinterpret_cast<void*>(uintptr_t{8}), 3};
    iovec archive = untouched;
    bool measured = true;  // a failure must not write false here
    packed out{};
    out.status = pack_cpio(&loaded_image, row.dropin_directory, row.match_suffix, row.exclude_suffix, row.target,
                           row.description, &archive, &measured);
    out.archive_written = archive.iov_base != untouched.iov_base || archive.iov_len != untouched.iov_len;
    if (!out.archive_written)
      EXPECT_TRUE(measured) << "measured changed on failure";
    out.measured = measured;
    // A null base is a valid success, and there is nothing to copy or free then.
    if (out.archive_written && archive.iov_base) {
      out.bytes = bytes_of(archive);
      // The archive's size stays a multiple of 4 however its records were padded.
      EXPECT_EQ(archive.iov_len % 4, 0u);
      xfree(archive.iov_base);
    }
    return out;
  }

  // Row 0 takes ".cred" files from the image's extra directory, stores them below
  // ".extra/credentials" and measures them into PCR 12.
  packed pack_credentials() { return pack(CPIO_SIDECARS[0]); }

  // Bytes CopyMem wrote into the allocation that holds the archive.
  size_t copied_into(const iovec& archive) const {
    // Looks the block up in the pool map, so it has to be called before the archive is freed. The
    // range is the whole allocation rather than iov_len, so copies into slack behind the archive
    // are counted as well.
    auto start = reinterpret_cast<uintptr_t>(archive.iov_base);
    uintptr_t end = start + memory.pool.at(archive.iov_base);
    size_t total = 0;
    for (const auto& c : pools.copies)
      if (c.destination >= start && c.destination < end)
        total += c.length;
    return total;
  }
};

TEST_F(cpio, words_are_eight_lower_case_hex_digits_and_padding_counts_from_the_start) {
  struct word_case {
    uint32_t value;
    std::string_view want;
  } words[] = {{0, "00000000"}, {0x416d, "0000416d"}, {0x1a, "0000001a"}, {0xffffffff, "ffffffff"}};
  for (const auto& c : words) {
    // One byte longer than a word and zeroed. The returned pointer has to be out + 8, which lets
    // calls be chained field after field.
    char out[9] = {};
    EXPECT_EQ(write_cpio_word(out, c.value), out + 8);
    EXPECT_EQ(std::string_view(out, 8), c.want);
  }
  for (size_t offset = 0; offset < 8; offset++) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    char* end = pad4(buffer + offset, buffer);
    // Rounds up to the next multiple of 4: from offset 5 it is (5 + 3) / 4 * 4 = 8, so three zero
    // bytes are written, while offset 4 gives 4 and nothing is written. Offsets count from the
    // start pointer passed second, not from the address itself.
    EXPECT_EQ(static_cast<size_t>(end - buffer), (offset + 3) / 4 * 4) << offset;
    for (char* p = buffer + offset; p < end; p++)
      EXPECT_EQ(*p, 0);
    // The byte after the padding keeps its fill, so pad4 writes no more than it needs. The largest
    // end is 8, well inside the 16-byte buffer.
    EXPECT_EQ(*end, 'x');
  }
}

// One 5-byte credential, every byte written out by hand: ".extra" (0555, 117 bytes padded to
// 120), ".extra/credentials" (0500), the file (0400) whose 26-byte name needs no padding and
// whose data takes 3, then the trailer.
// clang-format off
constexpr std::string_view ONE_CREDENTIAL =
    "070701"
    "00000001" "0000416d" "00000000" "00000000" "00000001" "00000000" "00000000"
    "00000000" "00000000" "00000000" "00000000" "00000007" "00000000"
    ".extra\0" "\0\0\0"
    "070701"
    "00000002" "00004140" "00000000" "00000000" "00000001" "00000000" "00000000"
    "00000000" "00000000" "00000000" "00000000" "00000013" "00000000"
    ".extra/credentials\0" "\0\0\0"
    "070701"
    "00000003" "00008100" "00000000" "00000000" "00000001" "00000000" "00000005"
    "00000000" "00000000" "00000000" "00000000" "0000001a" "00000000"
    ".extra/credentials/a.cred\0"
    "hello" "\0\0\0"
    "070701"
    "00000000" "00000000" "00000000" "00000000" "00000001" "00000000" "00000000"
    "00000000" "00000000" "00000000" "00000000" "0000000B" "00000000"
    "TRAILER!!!\0" "\0\0\0"sv;
// clang-format on

TEST_F(cpio, one_credential_is_byte_exact) {
  // A header is 6 + 13 * 8 = 110 bytes. The second directory has a 19-byte name with its NUL, 129
  // in all, padded to 132; the file has 110 + 26 and 8 bytes of padded data, 144; the trailer has
  // 110 + 11, padded to 124. The sv suffix covers the whole concatenated literal, so the embedded
  // NULs count towards the size.
  static_assert(ONE_CREDENTIAL.size() == 120 + 132 + 144 + 124);
  fs.add_file(in_extra(u"a.cred"), "hello");
  packed p = pack_credentials();
  ASSERT_EQ(p.status, EFI_SUCCESS);
  EXPECT_EQ(p.bytes, bytes_of(ONE_CREDENTIAL));
  // The builder the other cases use agrees with the hand-written bytes.
  EXPECT_EQ(bytes_of(ONE_CREDENTIAL), cpio_builder{}
                                          .extra_prefix(".extra/credentials", 0500)
                                          .file(".extra/credentials/a.cred", 0400, "hello")
                                          .trailer()
                                          .vector());
}

// file_name is handed on through data() without a length, so it has to view a NUL-terminated
// literal and not a part of a longer string.
struct literal_case {
  const char* name;
  cpio_target target;
  std::u16string_view file_name;
  std::string data;
  std::vector<uint8_t> want;
};

TEST_F(cpio, literal_archives_hold_one_file_below_their_prefix) {
  // Bytes 1 to 32, each different, so a shifted, swapped or truncated copy would show in the
  // comparison.
  std::string secret(32, '\0');
  for (size_t i = 0; i < secret.size(); i++)
    secret[i] = static_cast<char>(i + 1);
  const literal_case cases[] = {
      {"os-release", CPIO_TARGET_EMBEDDED, u"os-release", "ID=corvane\n",
       cpio_builder{}.directory(".extra", 0555).file(".extra/os-release", 0444, "ID=corvane\n").trailer().vector()},
      {"boot secret", CPIO_TARGET_BOOT_SECRET, u"boot-secret", secret,
       cpio_builder{}.directory(".extra", 0555).file(".extra/boot-secret", 0400, secret).trailer().vector()},
      // c_filesize 0 and no data bytes.
      {"empty file", CPIO_TARGET_EMBEDDED, u"profile", "",
       cpio_builder{}.directory(".extra", 0555).file(".extra/profile", 0444, "").trailer().vector()},
      // Every "/" that ends a component makes an ancestor record with 0555: a leading one and a
      // doubled one do not.
      {"deep prefix",
       {"/a//b/c", 0700, 0600, PCR_NONE},
       u"f",
       "xy",
       cpio_builder{}
           .directory("/a", 0555)
           .directory("/a//b", 0555)
           .directory("/a//b/c", 0700)
           .file("/a//b/c/f", 0600, "xy")
           .trailer()
           .vector()},
      // No directory: the name starts with "/" and the only directory record is the empty path.
      {"empty directory",
       {"", 0555, 0444, PCR_NONE},
       u"f",
       "z",
       cpio_builder{}.directory("", 0555).file("/f", 0444, "z").trailer().vector()},
  };
  // Installed although no measurement is expected: without a TPM the log would be empty whatever
  // the code did.
  fake_tcg2 tcg;
  tcg.install(handles);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    iovec archive{};
    ASSERT_EQ(pack_cpio_literal(c.data.data(), c.data.size(), &c.target, c.file_name.data(), &archive), EFI_SUCCESS);
    EXPECT_EQ(bytes_of(archive), c.want);
    xfree(archive.iov_base);
  }
  EXPECT_TRUE(tcg.log.events.empty());  // targets without a PCR are not measured
}

TEST_F(cpio, literal_archive_is_allocated_once_and_its_data_copied_once) {
  std::string data(5000, 'p');
  iovec archive{};
  // Drops whatever was logged before the call, so that the list compared below belongs to this one
  // archive.
  pools.allocations.clear();
  ASSERT_EQ(pack_cpio_literal(data.data(), data.size(), &CPIO_TARGET_EMBEDDED, u"tpm2-pcr-signature.json", &archive),
            EFI_SUCCESS);
  // One request of exactly the archive's length: the size is worked out in full beforehand, with
  // neither growth nor slack.
  EXPECT_EQ(pools.allocations, std::vector<size_t>{archive.iov_len});
  // The data and the trailer block account for the copied bytes, so headers and names are written
  // in place rather than assembled elsewhere and copied over.
  EXPECT_EQ(copied_into(archive), data.size() + CPIO_TRAILER_SIZE);
  xfree(archive.iov_base);
}

TEST_F(cpio, literal_archive_failures_are_errors_not_halts) {
  struct failure_case {
    const char* name;
    size_t size;  // claimed: the sizes are checked before a byte is read
    bool refuse_pool;
    efi_status want;
  } cases[] = {
      {"archive cannot be allocated", 3, true, EFI_OUT_OF_RESOURCES},
      {"section too large for a record", size_t{1} << 32, false, EFI_LOAD_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A recognisable value that a failing call has to leave alone, so a caller can rely on its
    // iovec being unchanged after an error.
    const iovec untouched{reinterpret_cast<void*>(uintptr_t{8}), 3};
    iovec archive = untouched;
    console.calls.clear();
    if (c.refuse_pool)
      memory.fail_after(0);
    EXPECT_EQ(pack_cpio_literal("abc", c.size, &CPIO_TARGET_EMBEDDED, u"os-release", &archive), c.want);
    // Failing stays on until it is stopped, so without this the next case would be refused memory
    // too.
    memory.stop_failing();
    EXPECT_EQ(archive.iov_base, untouched.iov_base);
    EXPECT_NE(console.text().find("Failed to pack cpio file os-release: "), std::string::npos) << console.text();
  }
}

// A refused record must leave the archive as it was: no buffer, no size, and no inode number used
// up. The rows also fix the order of the checks, since an oversized file with an exhausted counter
// reports the size.
TEST_F(cpio, file_records_refuse_what_they_cannot_describe) {
  struct one_case {
    const char* name;
    const char16_t* file_name;
    uint64_t size;
    uint32_t inode;
    efi_status want;
  } cases[] = {
      {"above 32 bits", u"big", uint64_t{1} << 32, 1, EFI_LOAD_ERROR},
      {"counter exhausted", u"f", 1, UINT32_MAX, EFI_OUT_OF_RESOURCES},
      {"the size check comes first", u"f", uint64_t{1} << 32, UINT32_MAX, EFI_LOAD_ERROR},
      {"empty name", u"", 1, 1, EFI_INVALID_PARAMETER},
      {"dot", u".", 1, 1, EFI_INVALID_PARAMETER},
      {"dot dot", u"..", 1, 1, EFI_INVALID_PARAMETER},
      {"slash", u"a/b", 1, 1, EFI_INVALID_PARAMETER},
      {"backslash", u"a\\b", 1, 1, EFI_INVALID_PARAMETER},
      {"control unit", u"a\x01", 1, 1, EFI_INVALID_PARAMETER},
      {"delete unit", u"a\x7f", 1, 1, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cpio_archive archive;
    // UINT32_MAX counts as used up: the record is refused instead of letting the counter wrap to
    // 0.
    archive.inode = c.inode;
    // The sizes are checked before anything is read, so a tiny buffer serves for any claimed size.
    EXPECT_EQ(pack_cpio_one(c.file_name, "x", c.size, &CPIO_TARGET_EMBEDDED, &archive), c.want);
    EXPECT_EQ(archive.buffer.get(), nullptr);
    EXPECT_EQ(archive.size, 0u);
    EXPECT_EQ(archive.inode, c.inode);
  }

  // Directory records draw on the same counter, so they hit the same limit. The prefix of this
  // target needs ".extra" first, which already fails.
  cpio_archive archive;
  archive.inode = UINT32_MAX;
  EXPECT_EQ(pack_cpio_dir(".extra", 0555, &archive), EFI_OUT_OF_RESOURCES);
  // An ancestor that fails makes the prefix fail with EFI_OUT_OF_RESOURCES.
  EXPECT_EQ(pack_cpio_prefix(&CPIO_TARGET_CREDENTIALS, &archive), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(archive.buffer.get(), nullptr);

  // Refuses just the next allocation. The inode counter may move only after the record has its
  // memory, so it is still 1 afterwards.
  memory.fail_after(0, 1);
  archive.inode = 1;
  EXPECT_EQ(pack_cpio_one(u"f", "x", 1, &CPIO_TARGET_EMBEDDED, &archive), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(archive.buffer.get(), nullptr);
  EXPECT_EQ(archive.inode, 1u);
}

TEST_F(cpio, records_appended_one_by_one_grow_the_buffer_to_the_exact_size) {
  cpio_archive archive;
  ASSERT_EQ(pack_cpio_dir(".extra", 0555, &archive), EFI_SUCCESS);
  // ".extra" takes 110 + 7 bytes, padded to 120, and the buffer is no larger than that.
  EXPECT_EQ(archive.capacity(), 120u);
  ASSERT_EQ(pack_cpio_one(u"a", "abcde", 5, &CPIO_TARGET_EMBEDDED, &archive), EFI_SUCCESS);
  // The file record adds 110 + 9 for ".extra/a" and its NUL, padded to 120, and 5 data bytes
  // padded to 8: 128 more, 248 in total, again without slack.
  EXPECT_EQ(archive.capacity(), archive.size);
  // The field holds the next number to hand out: the directory took 1 and the file took 2.
  EXPECT_EQ(archive.inode, 3u);
  // Copied before the discard below, which wipes and frees the buffer.
  std::vector<uint8_t> got(archive.buffer.get(), archive.buffer.get() + archive.size);
  EXPECT_EQ(got, cpio_builder{}.directory(".extra", 0555).file(".extra/a", 0444, "abcde").vector());
  cpio_archive_discard(&archive);
  // Both blocks held archive bytes; both were wiped before they went back.
  ASSERT_EQ(pools.frees.size(), 2u);
  EXPECT_TRUE(pools.frees[0].wiped);
  EXPECT_TRUE(pools.frees[1].wiped);
}

// Each block runs in a child process that has to end with the fake firmware's halt code. The
// patterns contain the text of the asserted expressions, so rewording an assertion means changing
// it here too.
TEST_F(cpio, programming_errors_are_assertions) {
  // The last character is 0xe9, above the 0x7f limit. A caller's name like this halts, whereas
  // such a name found in a directory is merely skipped, as the sidecar filter test shows.
  EXPECT_EXIT(
      {
        cpio_archive archive;
        pack_cpio_one(u"caf\u00e9", "x", 1, &CPIO_TARGET_EMBEDDED, &archive);
      },
      ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion '\\*f <= 0x7fu' failed");
  // Null data is refused only together with a non-zero size; the asserted condition admits null
  // with size 0.
  EXPECT_EXIT(
      {
        iovec archive{};
        pack_cpio_literal(nullptr, 1, &CPIO_TARGET_EMBEDDED, u"f", &archive);
      },
      ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'data \\|\\| data_size == 0' failed");
  // A null image is a caller's mistake and halts, unlike an image without a device handle, which
  // counts as nothing to pack.
  EXPECT_EXIT(
      {
        iovec archive{};
        bool measured = false;
        pack_cpio(nullptr, nullptr, u".cred", nullptr, &CPIO_TARGET_CREDENTIALS, u"x", &archive, &measured);
      },
      ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'loaded_image' failed");
}

TEST_F(cpio, sidecar_files_are_filtered_and_packed_in_code_unit_order) {
  // The two sides of the length limit: 250 + 5 = 255 units are still packed, 251 + 5 = 256 are
  // left out.
  std::u16string name255 = std::u16string(250, u'L') + u".cred";
  std::u16string name256 = std::u16string(251, u'L') + u".cred";
  fs.add_file(in_extra(u"x.CRED"), "333");  // the suffix test ignores case
  fs.add_file(in_extra(u"a.cred"), "1");
  fs.add_file(in_extra(u"B.cred"), "22");  // upper case sorts first
  fs.add_file(in_extra(u".hidden.cred"), "h");
  // The suffix matches, but a directory is not a file to pack and has to be passed over.
  fs.add_directory(in_extra(u"d.cred"));
  fs.add_file(in_extra(u"notes.txt"), "n");
  fs.add_file(in_extra(name255), "5");
  fs.add_file(in_extra(name256), "6");
  fs.add_file(in_extra(u"caf\u00e9.cred"), "e");
  // Names no FAT volume holds, but a crafted one can: each would leave ".extra/credentials".
  for (std::u16string_view unsafe : {u"sub/x.cred"sv, u"sub\\y.cred"sv, u"ctl\x01.cred"sv, u"del\x7f.cred"sv})
    fs.add_file(in_extra(u"placeholder"), "!").name = std::u16string(unsafe);

  packed p = pack_credentials();
  ASSERT_EQ(p.status, EFI_SUCCESS);
  // Narrowing unit by unit is lossless here because the name is plain ASCII.
  std::string long_name(name255.begin(), name255.end());
  EXPECT_EQ(p.bytes, cpio_builder{}
                         .extra_prefix(".extra/credentials", 0500)
                         .file(".extra/credentials/B.cred", 0400, "22")
                         .file(".extra/credentials/" + long_name, 0400, "5")
                         .file(".extra/credentials/a.cred", 0400, "1")
                         .file(".extra/credentials/x.CRED", 0400, "333")
                         .trailer()
                         .vector());
  // Counts the warnings rather than looking for one: exactly the four names with separators or
  // control characters may cause it. The hidden file, the directory, the wrong suffix, the
  // overlong name and the non-ASCII name are left out without this message.
  std::string text = console.text();
  size_t warnings = 0;
  for (size_t at = text.find("not a plain file name"); at != std::string::npos;
       at = text.find("not a plain file name", at + 1))
    warnings++;
  EXPECT_EQ(warnings, 4u);
}

TEST_F(cpio, each_sidecar_row_packs_its_directory_suffix_and_target_and_measures_it) {
  fs.add_file(in_extra(u"a.cred"), "cred");
  fs.add_file(in_extra(u"s.raw"), "sysext");
  fs.add_file(in_extra(u"Z.RAW"), "SYSEXT");
  // Ends in ".raw" as well, so the system extension row would pick it up if it did not exclude the
  // longer suffix.
  fs.add_file(in_extra(u"c.confext.raw"), "confext");
  // These lie outside the image's extra directory, so they are found only by the rows that name a
  // drop-in directory of their own.
  fs.add_file(u"\\loader\\credentials\\g.cred", "global cred");
  fs.add_file(u"\\loader\\extensions\\gc.confext.raw", "global confext");
  fs.add_file(u"\\loader\\extensions\\gs.raw", "global sysext");
  fake_tcg2 tcg;
  tcg.install(handles);

  // Listed in the order of CPIO_SIDECARS, since the loop pairs them by index. The static_assert
  // below catches a missing row but not a swapped one.
  struct row_want {
    const char* directory;
    uint32_t directory_mode;
    uint32_t file_mode;
    std::vector<std::pair<std::string, std::string>> files;
    uint32_t pcr;
    std::u16string_view description;
  } wants[] = {
      {".extra/credentials", 0500, 0400, {{"a.cred", "cred"}}, 12, u"Credentials initrd"},
      {".extra/global_credentials", 0500, 0400, {{"g.cred", "global cred"}}, 12, u"Global credentials initrd"},
      {".extra/sysext", 0555, 0444, {{"Z.RAW", "SYSEXT"}, {"s.raw", "sysext"}}, 13, u"System extension initrd"},
      {".extra/global_sysext", 0555, 0444, {{"gs.raw", "global sysext"}}, 13, u"Global system extension initrd"},
      {".extra/confext", 0555, 0444, {{"c.confext.raw", "confext"}}, 12, u"Configuration extension initrd"},
      {".extra/global_confext",
       0555,
       0444,
       {{"gc.confext.raw", "global confext"}},
       12,
       u"Global configuration extension initrd"},
  };
  static_assert(std::size(CPIO_SIDECARS) == std::size(wants));
  for (size_t i = 0; i < std::size(wants); i++) {
    const row_want& w = wants[i];
    SCOPED_TRACE(w.directory);
    // Cleared per row so that exactly one event can be required below.
    tcg.log.events.clear();
    packed p = pack(CPIO_SIDECARS[i]);
    ASSERT_EQ(p.status, EFI_SUCCESS);
    cpio_builder want;
    want.extra_prefix(w.directory, w.directory_mode);
    for (const auto& [name, data] : w.files)
      want.file(std::string(w.directory) + "/" + name, w.file_mode, data);
    EXPECT_EQ(p.bytes, want.trailer().vector());
    EXPECT_TRUE(p.measured);
    ASSERT_EQ(tcg.log.events.size(), 1u);
    EXPECT_EQ(tcg.log.events[0].register_index, w.pcr);
    // The measured data has to be the very bytes returned to the caller, trailer and padding
    // included, or the register would not describe what is handed on.
    EXPECT_EQ(tcg.log.events[0].data, p.bytes);
    EXPECT_EQ(tcg.log.events[0].record, want_ipl_record(w.pcr, w.description));
  }
}

// Absence is not an error. Each case must return success, replace the caller's iovec by a null
// one, write false to measured, and neither log nor measure anything.
TEST_F(cpio, nothing_to_pack_is_success_with_no_archive_at_all) {
  fake_tcg2 tcg;
  tcg.install(handles);
  struct empty_case {
    const char* name;
    // Lambdas without captures convert to this pointer type; they get the fixture as an argument
    // because they cannot capture it.
    void (*arrange)(cpio*);
  } cases[] = {
      {"no device handle", [](cpio* t) { t->loaded_image.DeviceHandle = nullptr; }},
      {"no file system on the device", [](cpio* t) { t->loaded_image.DeviceHandle = &t->image_path; }},
      {"image path is not a file path", [](cpio* t) { t->loaded_image.FilePath = nullptr; }},
      {"no extra directory", [](cpio*) {}},
      {"no matching file", [](cpio* t) { t->fs.add_file(in_extra(u"a.txt"), "x"); }},
      {"only a hidden file", [](cpio* t) { t->fs.add_file(in_extra(u".a.cred"), "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases change fields of the shared loaded_image, so it is put back afterwards and the
    // file tree emptied. Otherwise one case's missing handle would hide what the next one tests.
    efi_loaded_image_protocol saved = loaded_image;
    c.arrange(this);
    packed p = pack_credentials();
    EXPECT_EQ(p.status, EFI_SUCCESS);
    EXPECT_TRUE(p.archive_written);
    EXPECT_TRUE(p.bytes.empty());
    EXPECT_FALSE(p.measured);
    loaded_image = saved;
    fs.root.children.clear();
  }
  EXPECT_TRUE(tcg.log.events.empty());
  EXPECT_EQ(console.text(), "");
}

// In contrast to a missing directory, a volume or directory that exists but cannot be used is an
// error: the status is returned, a message logged and the out-parameters left alone.
TEST_F(cpio, volume_and_directory_faults_are_logged_and_returned) {
  fs.add_file(in_extra(u"a.cred"), "x");
  fs.add_file(in_extra(u"b.cred"), "y");
  struct fault_case {
    const char* name;
    void (*arrange)(fake_file_system*);
    efi_status want;
    const char* message;
  } cases[] = {
      {"volume", [](fake_file_system* f) { f->open_volume_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
       "Unable to open root directory: "},
      {"directory open", [](fake_file_system* f) { f->add_directory(EXTRA_DIR).open_status = EFI_ACCESS_DENIED; },
       EFI_ACCESS_DENIED, "Failed to open extra directory of loaded image: "},
      {"directory is a file", [](fake_file_system* f) { f->add_directory(EXTRA_DIR).directory = false; },
       EFI_LOAD_ERROR, "Failed to open extra directory of loaded image: "},
      {"listing", [](fake_file_system* f) { f->add_directory(EXTRA_DIR).read_fail_at = 3; }, EFI_DEVICE_ERROR,
       "Failed to read extra directory of loaded image: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callbacks call add_directory with this path again and must reach the same node, because
    // the fault is undone through this reference at the end of the loop.
    fake_fs_node& dir = fs.add_directory(EXTRA_DIR);
    fake_fs_node saved_dir = dir;
    c.arrange(&fs);
    console.calls.clear();
    packed p = pack_credentials();
    EXPECT_EQ(p.status, c.want);
    EXPECT_FALSE(p.archive_written);
    EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
    // Undoes each fault an arrange callback can set, whichever one was used, so the cases stay
    // independent of their order.
    fs.open_volume_status = EFI_SUCCESS;
    dir.open_status = saved_dir.open_status;
    dir.directory = true;
    dir.read_fail_at = UINT64_MAX;
  }
}

TEST_F(cpio, unreadable_file_is_skipped_and_leaves_no_bytes_behind) {
  // Ten 9-byte pieces, 90 bytes in all. The marker word recurs throughout, so a leftover from
  // nearly any part of the text would be found by the search below.
  std::string secret;
  for (int i = 0; i < 10; i++)
    secret += "SECRET-" + std::to_string(i) + ";";
  fs.add_file(in_extra(u"a.cred"), "first");
  fake_fs_node& bad = fs.add_file(in_extra(u"b.cred"), secret);
  bad.read_fail_at = 40;
  fs.add_file(in_extra(u"c.cred"), "third");
  // Last in order, its bytes would lie past the trailer, in the slack no later record overwrites.
  fake_fs_node& last = fs.add_file(in_extra(u"z.cred"), secret);
  last.read_fail_at = 40;
  fs.read_limit = 16;  // two reads land in the archive before each failure

  // Calls pack_cpio directly instead of pack(), because the allocation has to be searched beyond
  // iov_len before it is freed.
  iovec archive{};
  bool measured = true;
  ASSERT_EQ(pack_cpio(&loaded_image, nullptr, u".cred", nullptr, &CPIO_TARGET_CREDENTIALS, u"Credentials initrd",
                      &archive, &measured),
            EFI_SUCCESS);
  // The skipped file takes no inode number: c.cred is record 4.
  EXPECT_EQ(bytes_of(archive), cpio_builder{}
                                   .extra_prefix(".extra/credentials", 0500)
                                   .file(".extra/credentials/a.cred", 0400, "first")
                                   .file(".extra/credentials/c.cred", 0400, "third")
                                   .trailer()
                                   .vector());
  // Nothing of the half-read credentials is left anywhere in the allocation, slack included.
  std::string whole(static_cast<const char*>(archive.iov_base), memory.pool.at(archive.iov_base));
  EXPECT_EQ(whole.find("SECRET"), std::string::npos);
  std::string text = console.text();
  EXPECT_NE(text.find("Failed to read b.cred, ignoring: "), std::string::npos);
  EXPECT_NE(text.find("Failed to read z.cred, ignoring: "), std::string::npos);
  xfree(archive.iov_base);
}

TEST_F(cpio, oversized_files_are_skipped_before_they_are_read_and_keep_the_others) {
  fs.add_file(in_extra(u"a.cred"), "keep");
  fake_fs_node& huge = fs.add_file(in_extra(u"huge.cred"), "never read");
  huge.reported_size = uint64_t{1} << 32;
  huge.open_status = EFI_ACCESS_DENIED;  // an attempt to read it would show as another warning
  fs.add_file(in_extra(u"z.cred"), "also kept");

  packed p = pack_credentials();
  ASSERT_EQ(p.status, EFI_SUCCESS);
  EXPECT_EQ(p.bytes, cpio_builder{}
                         .extra_prefix(".extra/credentials", 0500)
                         .file(".extra/credentials/a.cred", 0400, "keep")
                         .file(".extra/credentials/z.cred", 0400, "also kept")
                         .trailer()
                         .vector());
  std::string text = console.text();
  EXPECT_NE(text.find("File huge.cred is too large for a cpio archive (4294967296 bytes), ignoring."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Failed to read"), std::string::npos);
  // The claimed 4 GiB must not reach the allocator either, so the file is dropped from the size
  // calculation before memory is requested.
  for (size_t size : pools.allocations)
    EXPECT_LT(size, size_t{1} << 20);
}

TEST_F(cpio, files_the_pool_cannot_hold_are_left_out_largest_first) {
  // One byte below the 32-bit limit, so the file passes the size check and is dropped only when
  // the pool refuses an archive that large.
  fs.add_file(in_extra(u"big.raw"), "ends early").reported_size = 0xffffffff;
  fs.add_file(in_extra(u"small.raw"), "small");
  fs.add_file(in_extra(u"short.raw"), "12345").reported_size = 100;  // the file ends early
  pools.refuse_above = 1 << 20;

  // Row 2 packs the image's ".raw" files below ".extra/sysext".
  packed p = pack(CPIO_SIDECARS[2]);
  ASSERT_EQ(p.status, EFI_SUCCESS);
  // short.raw reported 100 bytes but delivered 5, and its record describes the 5 that were read,
  // with no gap before small.raw.
  EXPECT_EQ(p.bytes, cpio_builder{}
                         .extra_prefix(".extra/sysext", 0555)
                         .file(".extra/sysext/short.raw", 0444, "12345")
                         .file(".extra/sysext/small.raw", 0444, "small")
                         .trailer()
                         .vector());
  EXPECT_NE(console.text().find("Not enough memory for big.raw (4294967295 bytes), ignoring."), std::string::npos)
      << console.text();
}

TEST_F(cpio, sidecar_archive_is_allocated_once_and_no_file_byte_is_copied) {
  fs.add_file(in_extra(u"one.cred"), std::string(1000, '1'));
  fs.add_file(in_extra(u"two.cred"), std::string(3000, '2'));
  // Seven bytes more than one chunk, so this file needs at least two reads that have to join
  // without a seam.
  fs.add_file(in_extra(u"three.cred"), std::string(FILE_READ_CHUNK_SIZE + 7, '3'));
  pools.allocations.clear();
  iovec archive{};
  bool measured = false;
  ASSERT_EQ(pack_cpio(&loaded_image, nullptr, u".cred", nullptr, &CPIO_TARGET_CREDENTIALS, u"Credentials initrd",
                      &archive, &measured),
            EFI_SUCCESS);
  // Listing and opening files may allocate too, so only requests at least as large as the archive
  // are counted. The file sizes keep the archive bigger than those.
  size_t archive_allocations = 0;
  for (size_t size : pools.allocations)
    archive_allocations += size >= archive.iov_len ? 1 : 0;
  EXPECT_EQ(archive_allocations, 1u);
  // The files are read straight into their records; only the fixed trailer block is copied in.
  EXPECT_EQ(copied_into(archive), CPIO_TRAILER_SIZE);
  // No single read asks for more than a chunk, however large the file is.
  EXPECT_LE(fs.largest_read_request, FILE_READ_CHUNK_SIZE);
  std::vector<uint8_t> got = bytes_of(archive);
  xfree(archive.iov_base);
  EXPECT_EQ(got, cpio_builder{}
                     .extra_prefix(".extra/credentials", 0500)
                     .file(".extra/credentials/one.cred", 0400, std::string(1000, '1'))
                     .file(".extra/credentials/three.cred", 0400, std::string(FILE_READ_CHUNK_SIZE + 7, '3'))
                     .file(".extra/credentials/two.cred", 0400, std::string(3000, '2'))
                     .trailer()
                     .vector());
}

TEST_F(cpio, refused_archive_allocations_drop_files_or_the_archive_never_halt) {
  fs.add_file(in_extra(u"a.cred"), std::string(6000, 'a'));
  fs.add_file(in_extra(u"b.cred"), std::string(9000, 'b'));
  // A first run finds which allocation is the archive's.
  packed first = pack_credentials();
  ASSERT_EQ(first.status, EFI_SUCCESS);
  // Finds the first request large enough to be the archive. Its index equals the number of
  // requests before it, which is just what fail_after has to let through. No clear is needed
  // first, since the log starts with this run, but the later runs must allocate in the same order.
  size_t archive_index = 0;
  while (archive_index < pools.allocations.size() && pools.allocations[archive_index] < first.bytes.size())
    archive_index++;
  ASSERT_LT(archive_index, pools.allocations.size());

  // Refused once: the largest file goes, the other stays.
  memory.fail_after(archive_index, 1);
  // b.cred with 9000 bytes is larger than a.cred with 6000, so it is dropped and the second
  // attempt, for a smaller archive, succeeds.
  packed once = pack_credentials();
  ASSERT_EQ(once.status, EFI_SUCCESS);
  EXPECT_EQ(once.bytes, cpio_builder{}
                            .extra_prefix(".extra/credentials", 0500)
                            .file(".extra/credentials/a.cred", 0400, std::string(6000, 'a'))
                            .trailer()
                            .vector());
  EXPECT_NE(console.text().find("Not enough memory for b.cred (9000 bytes), ignoring."), std::string::npos);

  // Refused for good: no archive, an error, and everything taken so far is given back.
  memory.fail_after(archive_index);
  // With each request from that index on refused, dropping files does not help: the run ends at
  // the directory prefix, which is why the message below names the prefix and not a file.
  packed never = pack_credentials();
  memory.stop_failing();
  EXPECT_EQ(never.status, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(never.archive_written);
  EXPECT_NE(console.text().find("Failed to pack cpio prefix: "), std::string::npos);
}

// An archive that could not be measured must not be handed out: the call returns the TPM's status,
// leaves the out-parameters alone, and wipes the credentials before freeing them.
TEST_F(cpio, measurement_failure_discards_the_wiped_archive) {
  std::string secret(2000, 's');
  fs.add_file(in_extra(u"a.cred"), secret);
  fake_tcg2 tcg;
  tcg.install(handles);
  tcg.log.fail_extend(EFI_DEVICE_ERROR);
  packed p = pack_credentials();
  EXPECT_EQ(p.status, EFI_DEVICE_ERROR);
  EXPECT_FALSE(p.archive_written);
  EXPECT_NE(console.text().find("Unable to add cpio TPM measurement for PCR 12 (Credentials initrd): "),
            std::string::npos)
      << console.text();
  // The size the archive would have had. A freed block at least this large is taken to be the
  // archive, which the 2000-byte secret sets apart from small helper blocks.
  size_t archive_size = cpio_builder{}
                            .extra_prefix(".extra/credentials", 0500)
                            .file(".extra/credentials/a.cred", 0400, secret)
                            .trailer()
                            .bytes.size();
  // Without this flag the test would also pass if the archive had been leaked, since the loop
  // would then find no block to check.
  bool archive_freed = false;
  for (const auto& f : pools.frees)
    if (f.size >= archive_size) {
      archive_freed = true;
      EXPECT_TRUE(f.wiped);
    }
  EXPECT_TRUE(archive_freed);
}

// A missing TPM is no failure, unlike one that refuses to extend: the archive is returned as
// usual. As pack() starts measured at true, the false here was written by the call.
TEST_F(cpio, without_a_tpm_the_archive_is_built_but_not_measured) {
  fs.add_file(in_extra(u"a.cred"), "hello");
  packed p = pack_credentials();
  ASSERT_EQ(p.status, EFI_SUCCESS);
  EXPECT_EQ(p.bytes, bytes_of(ONE_CREDENTIAL));
  EXPECT_FALSE(p.measured);
}

}  // namespace
