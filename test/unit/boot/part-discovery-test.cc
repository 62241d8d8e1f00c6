/*
 * Tests GPT discovery from the bottom up: header checks and entry search on byte buffers, then
 * reads through a fake disk, then opening a partition's root and finding the boot partition's
 * UUID. The tests build a gpt_test_disk layout, change a field or two and let the builder turn it
 * into bytes. On a bare header block the CRC function is passed in as a parameter; the disk tests
 * install a fake CRC service in the fake firmware instead. Most tests are tables of cases run in a
 * loop, so a disk case has to drop its handles and its disk before the next one starts. Expected
 * console text is checked where a status alone would not tell which step refused.
 */
#include "src/boot/part-discovery.h"

#include <functional>
#include <string>
#include <vector>

#include "src/boot/util.h"
#include "test/fake-firmware/block-device.h"
#include "test/fake-firmware/crc32.h"
#include "test/fake-firmware/file-system.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"
#include "test/unit/builders/stub-gpt-builder.h"

namespace {

// Uses the test's own CRC routine, so a header check can succeed without any firmware service
// behind it.
efi_status test_crc32(std::span<const uint8_t> data, uint32_t* out_crc) {
  *out_crc = fake_crc32_of(data);
  return EFI_SUCCESS;
}

// Leaves the output alone, as a failing service may, so the caller has to go by the status and not
// by the value.
efi_status failing_crc32(std::span<const uint8_t>, uint32_t*) {
  return EFI_UNSUPPORTED;
}

class part_discovery : public stub_test {};

// A type that differs from GPT_ESP_GUID, for entries the ESP search must pass over.
constexpr efi_guid OS_DATA_GUID = {0x0fc63daf, 0x8483, 0x4772, {0x8e, 0x79, 0x3d, 0x69, 0x7d, 0x47, 0x7d, 0xe4}};

// One edit to an otherwise valid header and the status the check must return for it. The edit
// happens before the block is built, so the header CRC matches the edited fields unless the case
// sets header_crc32 itself.
struct header_case {
  const char* name;
  std::function<void(gpt_test_header&)> change;
  efi_status want;
};

TEST_F(part_discovery, header_checks) {
  // Many limits come in pairs, one value on each side. The default entry array fills 32 blocks of
  // 512 bytes, so starting at 8192 - 32 it ends exactly with the disk, while 8192 - 31 runs one
  // block over. An array LBA of 2^62 passes here although its byte offset does not fit 64 bits:
  // read_gpt_entries finds that overflow and reports it with its own status.
  const header_case cases[] = {
      {"valid", [](gpt_test_header&) {}, EFI_SUCCESS},
      {"signature", [](gpt_test_header& h) { h.signature[7] = 'X'; }, EFI_VOLUME_CORRUPTED},
      {"header size 91", [](gpt_test_header& h) { h.header_size = 91; }, EFI_VOLUME_CORRUPTED},
      {"header size 512", [](gpt_test_header& h) { h.header_size = 512; }, EFI_SUCCESS},
      {"header size 513", [](gpt_test_header& h) { h.header_size = 513; }, EFI_VOLUME_CORRUPTED},
      {"revision 1.1", [](gpt_test_header& h) { h.revision = 0x00010001; }, EFI_VOLUME_CORRUPTED},
      {"header crc", [](gpt_test_header& h) { h.header_crc32 = 0x12345678; }, EFI_VOLUME_CORRUPTED},
      {"read elsewhere", [](gpt_test_header& h) { h.my_lba = 2; }, EFI_VOLUME_CORRUPTED},
      {"usable range reversed", [](gpt_test_header& h) { h.last_usable_lba = h.first_usable_lba - 1; },
       EFI_VOLUME_CORRUPTED},
      {"usable range one block", [](gpt_test_header& h) { h.last_usable_lba = h.first_usable_lba; }, EFI_SUCCESS},
      {"entry size 192", [](gpt_test_header& h) { h.size_of_partition_entry = 192; }, EFI_VOLUME_CORRUPTED},
      {"entry size 64", [](gpt_test_header& h) { h.size_of_partition_entry = 64; }, EFI_VOLUME_CORRUPTED},
      {"entry size 4096",
       [](gpt_test_header& h) { h.size_of_partition_entry = 4096, h.number_of_partition_entries = 4; }, EFI_SUCCESS},
      {"entry size 4224",
       [](gpt_test_header& h) { h.size_of_partition_entry = 4224, h.number_of_partition_entries = 1; },
       EFI_VOLUME_CORRUPTED},
      {"entry size 0xFFFFFF80",
       [](gpt_test_header& h) { h.size_of_partition_entry = 0xffffff80, h.number_of_partition_entries = 1; },
       EFI_VOLUME_CORRUPTED},
      {"entry count 0", [](gpt_test_header& h) { h.number_of_partition_entries = 0; }, EFI_VOLUME_CORRUPTED},
      {"entry count 1024", [](gpt_test_header& h) { h.number_of_partition_entries = 1024; }, EFI_SUCCESS},
      {"entry count 1025", [](gpt_test_header& h) { h.number_of_partition_entries = 1025; }, EFI_VOLUME_CORRUPTED},
      {"array over 1 MiB",
       [](gpt_test_header& h) { h.size_of_partition_entry = 2048, h.number_of_partition_entries = 1024; },
       EFI_VOLUME_CORRUPTED},
      {"array of 1 MiB",
       [](gpt_test_header& h) { h.size_of_partition_entry = 1024, h.number_of_partition_entries = 1024; }, EFI_SUCCESS},
      {"first usable 1", [](gpt_test_header& h) { h.first_usable_lba = 1; }, EFI_VOLUME_CORRUPTED},
      {"array past the disk", [](gpt_test_header& h) { h.partition_entry_lba = 8192 - 31; }, EFI_VOLUME_CORRUPTED},
      {"array at the disk's end", [](gpt_test_header& h) { h.partition_entry_lba = 8192 - 32; }, EFI_SUCCESS},
      {"array offset overflows", [](gpt_test_header& h) { h.partition_entry_lba = uint64_t{1} << 62; }, EFI_SUCCESS},
  };
  gpt_test_disk disk = gpt_disk_layout(512, 8192);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so a change cannot carry over into the next case.
    gpt_test_header h = disk.primary;
    c.change(h);
    std::vector<uint8_t> block = gpt_header_block(disk, h);
    gpt_header out{};
    // A marker no valid header holds. If it is still there after a refusal, the check did not
    // write its output before all tests had passed.
    out.revision = 0xdead;
    // The arguments after the block are the LBA it was read from, the block size, the disk size in
    // bytes and the CRC function. The "read elsewhere" case fails because its my_lba of 2
    // disagrees with the 1 given here.
    EXPECT_EQ(gpt_header_check(block, 1, 512, 8192 * 512, test_crc32, &out), c.want);
    if (c.want == EFI_SUCCESS) {
      EXPECT_EQ(out.header_size, h.header_size);
      EXPECT_EQ(out.alternate_lba, h.alternate_lba);
      EXPECT_EQ(out.partition_entry_lba, h.partition_entry_lba);
      // The factor is widened before multiplying, so the expected size is computed in size_t and
      // not in 32 bits.
      EXPECT_EQ(out.entry_array_size(), size_t{h.number_of_partition_entries} * h.size_of_partition_entry);
    } else {
      EXPECT_EQ(out.revision, 0xdeadu);  // untouched
    }
  }
}

// The shortest acceptable input is the 92 bytes of the fixed header fields, not a whole block: 91
// bytes are refused and 92 pass. A failing CRC function counts as a corrupt header, so its own
// EFI_UNSUPPORTED does not reach the caller.
TEST_F(part_discovery, header_check_refuses_short_blocks_and_a_failed_crc) {
  gpt_test_disk disk = gpt_disk_layout();
  std::vector<uint8_t> block = gpt_header_block(disk, disk.primary);
  gpt_header out{};
  EXPECT_EQ(gpt_header_check(block, 1, 512, 8192 * 512, failing_crc32, &out), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(gpt_header_check(std::span<const uint8_t>(block).first(91), 1, 512, 8192 * 512, test_crc32, &out),
            EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(gpt_header_check(std::span<const uint8_t>(block).first(92), 1, 512, 8192 * 512, test_crc32, &out),
            EFI_SUCCESS);
}

// Partition numbers start at 1 and count every slot, including empty ones and those of other
// types. In the second case the ESP sits in the third slot and must be reported as 3, since the
// number later goes into a device path.
TEST_F(part_discovery, find_partition_takes_the_first_sound_entry_by_its_number) {
  gpt_test_disk disk = gpt_disk_layout(512, 8192);
  uint64_t first = disk.primary.first_usable_lba;
  uint64_t last_usable = disk.primary.last_usable_lba;
  std::array<uint8_t, 16> other = {1};
  // last_block is the last LBA of the medium, a limit separate from the header's last usable LBA.
  // An entry must respect both, and its ending LBA is inclusive: with the ESP ending at first + 9,
  // a medium whose last block is first + 8 is one block too small.
  struct find_case {
    const char* name;
    std::vector<gpt_test_partition> partitions;
    uint64_t last_block;
    efi_status want;
    size_t want_number;
    uint64_t want_start;
  };
  // An all-zero type GUID marks an unused entry.
  const efi_guid none{};
  const find_case cases[] = {
      {"first entry", {{GPT_ESP_GUID, other, first, first + 9}}, 8191, EFI_SUCCESS, 1, first},
      {"after an empty and another type",
       {{none, other, 0, 0}, {OS_DATA_GUID, other, first, first + 9}, {GPT_ESP_GUID, other, first + 10, first + 19}},
       8191,
       EFI_SUCCESS,
       3,
       first + 10},
      {"ends beyond the disk, then a good one",
       {{GPT_ESP_GUID, other, first, 9000}, {GPT_ESP_GUID, other, first + 10, first + 19}},
       8191,
       EFI_SUCCESS,
       2,
       first + 10},
      {"ends beyond the last usable", {{GPT_ESP_GUID, other, first, last_usable + 1}}, 8191, EFI_NOT_FOUND, 0, 0},
      {"ends at the last usable", {{GPT_ESP_GUID, other, first, last_usable}}, 8191, EFI_SUCCESS, 1, first},
      {"ends beyond a smaller medium", {{GPT_ESP_GUID, other, first, first + 9}}, first + 8, EFI_NOT_FOUND, 0, 0},
      {"starts before the usable area", {{GPT_ESP_GUID, other, first - 1, first + 9}}, 8191, EFI_NOT_FOUND, 0, 0},
      {"reversed", {{GPT_ESP_GUID, other, first + 9, first}}, 8191, EFI_NOT_FOUND, 0, 0},
      {"no such type", {{OS_DATA_GUID, other, first, first + 9}}, 8191, EFI_NOT_FOUND, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk.partitions = c.partitions;
    std::vector<uint8_t> block = gpt_header_block(disk, disk.primary);
    gpt_header h{};
    // The search takes its entry size, count and usable range from this header, so the header has
    // to pass the check first.
    ASSERT_EQ(gpt_header_check(block, 1, 512, 8192 * 512, test_crc32, &h), EFI_SUCCESS);
    std::vector<uint8_t> entries = gpt_entry_array(disk, disk.primary);
    // Both outputs start at zero and the failing cases expect zero back, so a search that finds
    // nothing must not leave a rejected entry behind in them.
    size_t number = 0;
    gpt_entry e{};
    EXPECT_EQ(gpt_find_partition(h, entries, GPT_ESP_GUID, c.last_block, &number, &e), c.want);
    EXPECT_EQ(number, c.want_number);
    EXPECT_EQ(e.starting_lba, c.want_start);
  }
}

TEST_F(part_discovery, a_skipped_entry_is_named_in_a_debug_line) {
  // The message is a debug line, so the log level is raised for it to reach the fake console.
  max_log_level = LOG_DEBUG;
  gpt_test_disk disk = gpt_disk_layout(512, 8192);
  // The entry has the right type but ends at 9000, beyond last block 8191, so it is skipped and
  // the search ends empty.
  disk.partitions = {{GPT_ESP_GUID, GPT_TEST_ESP_UNIQUE, 40, 9000}};
  std::vector<uint8_t> block = gpt_header_block(disk, disk.primary);
  gpt_header h{};
  ASSERT_EQ(gpt_header_check(block, 1, 512, 8192 * 512, test_crc32, &h), EFI_SUCCESS);
  size_t number = 0;
  gpt_entry e{};
  EXPECT_EQ(gpt_find_partition(h, gpt_entry_array(disk, disk.primary), GPT_ESP_GUID, 8191, &number, &e), EFI_NOT_FOUND);
  EXPECT_NE(console.text().find("Ignoring partition entry 1 with invalid LBA range 40-9000."), std::string::npos);
}

TEST_F(part_discovery, entries_outside_the_array_are_not_read) {
  gpt_header h{};
  h.size_of_partition_entry = 128;
  h.number_of_partition_entries = 4;
  // Room for two whole entries and all but one byte of a third, although the header promises four.
  // The buffer's real length has to decide, not the count alone.
  std::vector<uint8_t> entries(128 * 2 + 127);
  gpt_entry e{};
  // Indexes start at 0 here, unlike partition numbers. Index 1 covers bytes 128 to 255; index 2
  // would need bytes up to 383, but the last one present is 382.
  EXPECT_TRUE(gpt_entry_at(entries, h, 1, &e));
  EXPECT_FALSE(gpt_entry_at(entries, h, 2, &e));
  // With a 64-bit size_t this index is 2^58 - 1. Multiplied by 128 it wraps to 2^64 - 128, and
  // adding one entry wraps again to 0, so a bounds test on the plain product and sum would accept
  // it.
  EXPECT_FALSE(gpt_entry_at(entries, h, SIZE_MAX / 64, &e));
}

TEST_F(part_discovery, uuid_text_groups_the_guid_as_the_firmware_shows_it) {
  // The first three GUID fields are stored little-endian and the last eight bytes in reading
  // order: 28 73 2a c1 is printed as C12A7328, while ba 4b stays BA4B.
  const uint8_t esp_bytes[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
  // One element more than the text length, for the terminator that the string built from
  // text.data() stops at.
  std::array<char16_t, PARTITION_UUID_TEXT_LENGTH + 1> text{};
  partition_uuid_format(std::span<const uint8_t, 16>(esp_bytes), text);
  EXPECT_EQ(std::u16string(text.data()), u"C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_TRUE(efi_guid_equal(gpt_guid_from_bytes(std::span<const uint8_t, 16>(esp_bytes)), GPT_ESP_GUID));
}

// A disk behind a PCI node, with the firmware's partition handle for its first partition: the
// handle the image was loaded from.
class disk_test : public part_discovery {
 public:
  fake_crc32 crc;
  // Optional so that a loop can build a new disk, with its own block size and its own list of
  // reads, for each case.
  std::optional<fake_block_device> disk;
  // Handle of partition 1 whatever its type. In some cases that is not the ESP, which shows that
  // the search starts from the disk and not from the boot partition itself.
  efi_handle boot_handle = nullptr;
  std::vector<uint8_t> disk_path = device_path_builder{}.pci(2, 0).end();

  disk_test() { crc.install(fw); }

  // The layout needs at least one partition, since the first one gets the firmware handle. Between
  // cases the tests clear handles.entries before they reset the disk, so no entry of the old disk
  // is left to match the same path.
  void attach(const gpt_test_disk& layout, std::vector<uint8_t> image) {
    disk.emplace(std::move(image), layout.block_size);
    disk->install(fw, disk_path);
    const gpt_test_partition& p = layout.partitions.front();
    boot_handle = disk->add_partition(1, p.starting_lba, p.ending_lba, p.unique_guid);
  }
  void attach(const gpt_test_disk& layout) { attach(layout, gpt_disk_image(layout)); }

  // The path find_device must give for partition `number` of `layout`.
  std::vector<uint8_t> partition_path(const gpt_test_disk& layout, uint32_t number) {
    // Partition numbers start at 1 and the vector at 0.
    const gpt_test_partition& p = layout.partitions[number - 1];
    // The node stores a start and a length, while the layout keeps an inclusive end, hence the +
    // 1: LBAs 34 to 97 are 64 blocks.
    std::vector<uint8_t> data =
        fake_hard_drive_node_data(number, p.starting_lba, p.ending_lba - p.starting_lba + 1, p.unique_guid);
    return device_path_builder{}.pci(2, 0).node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, data).end();
  }

  // True when a header-sized read began at this LBA. Comparing the length as well keeps a read of
  // an entry array that starts at the same offset from counting as a header read.
  bool read_at(uint64_t lba) const {
    for (const auto& r : disk->reads)
      if (r.first == lba * disk->media.BlockSize && r.second == GPT_HEADER_BLOCK_SIZE)
        return true;
    return false;
  }
};

// Copies a device path up to and including its end node. Each node has its type in byte 0 and its
// total length, little-endian, in bytes 2 and 3; the end node is 4 bytes long. The path must have
// an end node and no zero lengths, or the walk would not stop.
std::vector<uint8_t> path_bytes(const efi_device_path_protocol* path) {
  auto* p = reinterpret_cast<const uint8_t*>(path);
  size_t at = 0;
  while (p[at] != END_DEVICE_PATH_TYPE)
    at += size_t{p[at + 2]} | size_t{p[at + 3]} << 8;
  return std::vector<uint8_t>(p, p + at + 4);
}

// Covers the choice of the next header copy. A bad primary leads to the alternate LBA it names, or
// to the last block if it could not be read at all. A valid primary settles the result even when
// it lists no ESP, and a read that fails with EFI_NOT_FOUND ends the search at once.
TEST_F(disk_test, find_device_takes_the_first_valid_header_copy) {
  constexpr uint64_t LAST = 8191;
  const std::array<uint8_t, 16> data_guid = {0xd};
  struct copy_case {
    const char* name;
    std::function<void(gpt_test_disk&)> change;
    std::function<void(fake_block_device&)> fault;
    efi_status want;
    uint32_t want_number;
    std::vector<uint64_t> want_reads;  // header LBAs that must have been read
    std::vector<uint64_t> not_read;    // and those that must not
  };
  const copy_case cases[] = {
      {"primary", [](gpt_test_disk&) {}, nullptr, EFI_SUCCESS, 1, {1}, {LAST}},
      {"after an empty entry and a data partition",
       [&](gpt_test_disk& d) {
         // The ESP is copied before its slot is overwritten, then added again as the third entry.
         // The boot handle now belongs to the data partition in slot 1, and the search must still
         // arrive at number 3.
         gpt_test_partition esp = d.partitions[0];
         d.partitions[0] = {OS_DATA_GUID, data_guid, esp.ending_lba + 1, esp.ending_lba + 8};
         d.partitions.push_back({efi_guid{}, {}, 0, 0});
         d.partitions.push_back(esp);
       },
       nullptr,
       EFI_SUCCESS,
       3,
       {1},
       {LAST}},
      {"primary CRC damaged, backup good",
       [](gpt_test_disk& d) { d.primary.header_crc32 = 1; },
       nullptr,
       EFI_SUCCESS,
       1,
       {1, LAST},
       {}},
      {"primary array CRC damaged, backup at its alternate",
       [](gpt_test_disk& d) {
         // The header itself stays valid, so the failure shows up only after the entries have been
         // read. The alternate is moved to 8000 to prove that the header's own field is followed:
         // the last block must not be read.
         d.primary.partition_entry_array_crc32 = 1;
         d.primary.alternate_lba = 8000;
         d.backup.my_lba = 8000;
         // The backup array takes the 32 blocks just before its header, LBAs 7968 to 7999.
         d.backup.partition_entry_lba = 8000 - 32;
       },
       nullptr,
       EFI_SUCCESS,
       1,
       {1, 8000},
       {LAST}},
      {"primary unreadable: the last block next",
       [](gpt_test_disk&) {},
       [](fake_block_device& dev) { dev.read_fail_from = 512, dev.read_fail_to = 1024; },
       EFI_SUCCESS,
       1,
       {LAST},
       {}},
      {"primary without an ESP: no backup",
       [&](gpt_test_disk& d) {
         // Gives the primary an entry list of its own. The backup still lists the ESP, so a search
         // that wrongly went on to it would succeed and fail this case.
         d.primary.partitions = d.partitions;
         d.primary.partitions->front().type = OS_DATA_GUID;
       },
       nullptr,
       EFI_NOT_FOUND,
       0,
       {1},
       {LAST}},
      {"no copy valid",
       [](gpt_test_disk& d) {
         d.primary.revision = 2;
         d.backup.revision = 2;
       },
       nullptr,
       EFI_NOT_FOUND,
       0,
       {1, LAST},
       {}},
      {"a read that is not found ends the search",
       [](gpt_test_disk&) {},
       [](fake_block_device& dev) {
         // Bytes 512 to 1024 are LBA 1, the primary header. The case above fails the same range
         // with the default status and does go on to the last block; only the status differs here.
         dev.read_fail_from = 512, dev.read_fail_to = 1024;
         dev.read_fail_status = EFI_NOT_FOUND;
       },
       EFI_NOT_FOUND,
       0,
       {},
       {LAST}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gpt_test_disk layout = gpt_disk_layout(512, LAST + 1);
    c.change(layout);
    std::vector<uint8_t> image = gpt_disk_image(layout);
    attach(layout, image);
    if (c.fault)
      c.fault(*disk);
    pool_ptr<efi_device_path_protocol> path;
    EXPECT_EQ(find_device(&GPT_ESP_GUID, boot_handle, &path), c.want);
    if (c.want == EFI_SUCCESS) {
      ASSERT_NE(path.get(), nullptr);
      // The whole path is compared: the disk's PCI node, then a hard-drive node with the ESP's
      // number, start, size and unique GUID.
      EXPECT_EQ(path_bytes(path.get()), partition_path(layout, c.want_number));
    } else {
      EXPECT_EQ(path.get(), nullptr);
    }
    for (uint64_t lba : c.want_reads)
      EXPECT_TRUE(read_at(lba)) << "LBA " << lba;
    for (uint64_t lba : c.not_read)
      EXPECT_FALSE(read_at(lba)) << "LBA " << lba;
    // One connect is expected for each search, in the cases that fail as well.
    EXPECT_EQ(disk->connects, 1u);
    path.reset();
    handles.entries.clear();
    disk.reset();
  }
}

TEST_F(disk_test, a_huge_entry_size_with_a_valid_crc_is_refused_before_anything_is_allocated) {
  max_log_level = LOG_DEBUG;
  gpt_test_disk layout = gpt_disk_layout();
  // Close to 4 GiB for a single entry. The header CRC is computed over this value, so the CRC
  // cannot be what refuses it; the limits on entry size must do so before a buffer of that size is
  // requested.
  layout.primary.size_of_partition_entry = 0xffffff80;
  layout.primary.number_of_partition_entries = 1;
  attach(layout);
  // Taken after the disk is set up, so that only allocations made by the read itself are counted.
  size_t allocations = memory.pool_allocations;
  gpt_header h{};
  pool_ptr<uint8_t> entries;
  uint64_t alternate = 0;
  EXPECT_EQ(read_gpt_entries(&disk->disk_io.proto, disk->media.MediaId, 512, 8192 * 512, 1, &alternate, &h, &entries),
            EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(memory.pool_allocations, allocations);
  EXPECT_EQ(entries.get(), nullptr);
  EXPECT_EQ(alternate, 8191u);  // taken before the checks, for the next attempt
  EXPECT_NE(console.text().find("GPT header at LBA 1 is not valid: Volume corrupt"), std::string::npos)
      << console.text();
  EXPECT_EQ(disk->reads.size(), 1u);  // the header only
}

// Every step has its own status and debug line, and a failure must leave the entries pointer null,
// even a CRC mismatch found after the array has been read. LBA 2^62 times 512 is 2^71, which does
// not fit 64 bits, so both offset cases have to stop before any read at that place.
TEST_F(disk_test, read_gpt_entries_reports_each_failure_with_its_status) {
  struct read_case {
    const char* name;
    uint64_t lba;
    std::function<void(gpt_test_disk&)> change;
    std::function<void(disk_test&)> fault;
    efi_status want;
    const char* message;
  };
  // A fault on one byte is enough to fail a read that covers it. Byte 512 belongs to the header at
  // LBA 1, while byte 1024 is the start of the entry array at LBA 2 and lets the header read
  // succeed first.
  const read_case cases[] = {
      {"offset overflow", uint64_t{1} << 62, nullptr, nullptr, EFI_INVALID_PARAMETER,
       "LBA 4611686018427387904 * block size 512 overflow"},
      {"header unreadable", 1, nullptr, [](disk_test& t) { t.disk->read_fail_from = 512, t.disk->read_fail_to = 513; },
       EFI_DEVICE_ERROR, "Failed to read GPT header at LBA 1: Device error"},
      {"entry offset overflow", 1, [](gpt_test_disk& d) { d.primary.partition_entry_lba = uint64_t{1} << 62; }, nullptr,
       EFI_INVALID_PARAMETER, "Partition entry LBA 4611686018427387904 * block size 512 overflow"},
      {"entries unreadable", 1, nullptr,
       [](disk_test& t) { t.disk->read_fail_from = 1024, t.disk->read_fail_to = 1025; }, EFI_DEVICE_ERROR,
       "Failed to read GPT partition entries at LBA 2: Device error"},
      {"array CRC", 1, [](gpt_test_disk& d) { d.primary.partition_entry_array_crc32 = 0x1234; }, nullptr, EFI_CRC_ERROR,
       "GPT partition entries CRC32 mismatch (got 0x"},
      {"CRC service fails", 1, nullptr, [](disk_test& t) { t.crc.status = EFI_UNSUPPORTED; }, EFI_VOLUME_CORRUPTED,
       "GPT header at LBA 1 is not valid"},
  };
  max_log_level = LOG_DEBUG;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gpt_test_disk layout = gpt_disk_layout();
    if (c.change)
      c.change(layout);
    attach(layout);
    // The CRC service belongs to the fixture and outlives the disk, so a status set by an earlier
    // case has to be put back.
    crc.status = EFI_SUCCESS;
    if (c.fault)
      c.fault(*this);
    // Drops text from earlier cases, so the expected message can only come from the call below.
    console.calls.clear();
    gpt_header h{};
    pool_ptr<uint8_t> entries;
    // With UINT64_MAX as the disk size, the end of the disk cannot be what refuses a case. The
    // alternate output is null, which the function accepts from callers that do not need it.
    EXPECT_EQ(
        read_gpt_entries(&disk->disk_io.proto, disk->media.MediaId, 512, UINT64_MAX, c.lba, nullptr, &h, &entries),
        c.want);
    EXPECT_EQ(entries.get(), nullptr);
    EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
    handles.entries.clear();
    disk.reset();
  }
}

// Block sizes from 512 to 4096 are taken, including 1536, which the El Torito search further down
// refuses. A medium of two blocks is too small for a GPT, and a logical partition is not a whole
// disk.
TEST_F(disk_test, find_device_needs_a_whole_disk_that_can_hold_a_gpt) {
  struct media_case {
    const char* name;
    uint32_t block_size;
    std::function<void(efi_block_io_media&)> change;
    efi_status want;
  };
  const media_case cases[] = {
      {"512", 512, nullptr, EFI_SUCCESS},
      {"4096", 4096, nullptr, EFI_SUCCESS},
      {"1536: no power-of-two test here", 1536, nullptr, EFI_SUCCESS},
      {"256", 256, nullptr, EFI_NOT_FOUND},
      {"8192", 8192, nullptr, EFI_NOT_FOUND},
      {"logical partition", 512, [](efi_block_io_media& m) { m.LogicalPartition = 1; }, EFI_NOT_FOUND},
      {"no medium", 512, [](efi_block_io_media& m) { m.MediaPresent = 0; }, EFI_NOT_FOUND},
      {"two blocks", 512, [](efi_block_io_media& m) { m.LastBlock = 1; }, EFI_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gpt_test_disk layout = gpt_disk_layout(c.block_size, 2048);
    attach(layout);
    // The media fields change only after a sound GPT is on the disk, so a refusal comes from those
    // fields and not from the contents.
    if (c.change)
      c.change(disk->media);
    pool_ptr<efi_device_path_protocol> path;
    EXPECT_EQ(find_device(&GPT_ESP_GUID, boot_handle, &path), c.want);
    if (c.want == EFI_SUCCESS)
      EXPECT_EQ(path_bytes(path.get()), partition_path(layout, 1));
    path.reset();
    handles.entries.clear();
    disk.reset();
  }
}

TEST_F(disk_test, find_device_reports_missing_protocols_and_nodes) {
  max_log_level = LOG_DEBUG;
  gpt_test_disk layout = gpt_disk_layout();
  // Describes the same partition as the handle added below: start 34 and 64 blocks, so the last
  // LBA is 97.
  const std::vector<uint8_t> hd = fake_hard_drive_node_data(1, 34, 64, GPT_TEST_ESP_UNIQUE);
  // 41 bytes: the node ends before its SignatureType.
  const std::vector<uint8_t> short_hd(hd.begin(), hd.end() - 1);
  struct missing_case {
    const char* name;
    std::vector<uint8_t> boot_path;  // empty: the partition handle attach() made
    bool with_disk_io;
    efi_status want;
    const char* message;
  };
  const missing_case cases[] = {
      {"hard-drive node one byte short",
       device_path_builder{}.pci(2, 0).node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, short_hd).end(), true, EFI_NOT_FOUND,
       "No hard drive device path node found."},
      {"no hard-drive node", device_path_builder{}.pci(2, 0).end(), true, EFI_NOT_FOUND,
       "No hard drive device path node found."},
      {"a disk nobody serves", device_path_builder{}.pci(3, 0).node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, hd).end(),
       true, EFI_NOT_FOUND, "Failed to locate disk device: Not found"},
      {"no disk I/O", {}, false, EFI_UNSUPPORTED, "Failed to get disk I/O protocol: Unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk.emplace(gpt_disk_image(layout), 512);
    // Has to be set before install, which is why this loop does not go through attach.
    disk->with_disk_io = c.with_disk_io;
    disk->install(fw, disk_path);
    efi_handle device = disk->add_partition(1, 34, 97, GPT_TEST_ESP_UNIQUE);
    uint8_t tag = 0;
    if (!c.boot_path.empty()) {
      // The address of a local variable serves as a handle: it is unique and only has to be found
      // again in the handle table.
      device = &tag;
      handles.add_device_path(device, c.boot_path);
    }
    console.calls.clear();
    pool_ptr<efi_device_path_protocol> path;
    EXPECT_EQ(find_device(&GPT_ESP_GUID, device, &path), c.want);
    EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
    handles.entries.clear();
    disk.reset();
  }
}

// One live handle is expected while the root is held and none after it is released, so any other
// file handle opened on the way must already be closed.
TEST_F(disk_test, partition_open_opens_the_partition_the_whole_path_names) {
  gpt_test_disk layout = gpt_disk_layout();
  attach(layout);
  fake_file_system esp;
  esp.add_file(u"\\loader\\random-seed", "seed");
  esp.install(handles, boot_handle);
  file_owner root;
  ASSERT_EQ(partition_open(&GPT_ESP_GUID, boot_handle, &root), EFI_SUCCESS);
  EXPECT_NE(root.get(), nullptr);
  EXPECT_EQ(esp.live_handles(), 1u);
  root.reset();
  EXPECT_EQ(esp.live_handles(), 0u);
}

// Every firmware call of the road over a damaged primary made to fail in turn: whatever the
// outcome, nothing is left allocated or open, and a root is handed out only with success.
TEST_F(disk_test, partition_open_frees_everything_whichever_call_fails) {
  gpt_test_disk layout = gpt_disk_layout();
  // Damages the primary header so that the run also goes through the backup, which brings more
  // calls into the sweep.
  layout.primary.header_crc32 = 1;
  attach(layout);
  fake_file_system esp;
  esp.install(handles, boot_handle);
  // Forgets the calls made during setup, so that call 1 is the first one made by partition_open.
  fw.reset_calls();
  {
    file_owner root;
    ASSERT_EQ(partition_open(&GPT_ESP_GUID, boot_handle, &root), EFI_SUCCESS);
  }
  // Copied from a run that succeeded, because the recorded list is reset for every round below.
  // Entry k - 1 names the call that round k makes fail.
  std::vector<const char*> calls = fw.calls();
  for (size_t k = 1; k <= calls.size(); k++) {
    // The allocator halts on refusal, and a failed free would leave its block by design.
    if (std::string(calls[k - 1]) == "AllocatePool" || std::string(calls[k - 1]) == "FreePool")
      continue;
    SCOPED_TRACE(std::string(calls[k - 1]) + " (call " + std::to_string(k) + ")");
    fw.reset_calls();
    fw.fail_call(k, EFI_DEVICE_ERROR);
    file_owner root;
    // No fixed status is expected, since some failures can be recovered from, for example by
    // turning to the other header copy. What must hold is that the root and the status agree.
    efi_status s = partition_open(&GPT_ESP_GUID, boot_handle, &root);
    EXPECT_EQ(s == EFI_SUCCESS, static_cast<bool>(root));
    EXPECT_EQ(esp.live_handles(), s == EFI_SUCCESS ? 1u : 0u);
    // Checked while a root may still be held: the paths and entry buffers used on the way must be
    // freed by the time partition_open returns, not when the root is released.
    EXPECT_EQ(memory.live_pool(), 0u);
  }
  fw.reset_calls();
}

TEST_F(disk_test, partition_open_refuses_a_handle_for_only_part_of_the_path) {
  // The firmware has no handle for the ESP: the longest match is the disk itself, whose file
  // system (a whole-disk FAT, say) is not the ESP's.
  gpt_test_disk layout = gpt_disk_layout();
  disk.emplace(gpt_disk_image(layout), 512);
  disk->install(fw, disk_path);
  fake_file_system whole_disk;
  whole_disk.install(handles, disk->handle());
  uint8_t tag = 0;
  // This handle carries the full path of the ESP but no file system, so a lookup by file system
  // can match no further than the disk.
  handles.add_device_path(&tag, partition_path(layout, 1));
  file_owner root;
  EXPECT_EQ(partition_open(&GPT_ESP_GUID, &tag, &root), EFI_NOT_FOUND);
  EXPECT_EQ(root.get(), nullptr);
  // Refusing afterwards would be too late: the disk's own volume must not be opened at all.
  EXPECT_EQ(whole_disk.opens, 0u);
}

// Nodes that do not hold a GPT signature are passed over and the walk goes on, so an MBR node
// ahead of a GPT node does not hide it. A path without a usable node gives a null pointer, which
// the table writes as an empty string.
TEST_F(disk_test, boot_partition_uuid_comes_from_the_first_gpt_hard_drive_node) {
  const std::array<uint8_t, 16> mbr_signature = {0x78, 0x56, 0x34, 0x12};
  std::vector<uint8_t> gpt_node = fake_hard_drive_node_data(1, 34, 64, GPT_TEST_ESP_UNIQUE);
  std::vector<uint8_t> mbr_node = fake_hard_drive_node_data(1, 34, 64, mbr_signature);
  mbr_node.back() = 1;  // an MBR signature
  // 41 bytes: the node ends before its SignatureType, whatever byte follows it.
  const std::vector<uint8_t> short_gpt_node(gpt_node.begin(), gpt_node.end() - 1);
  const uint8_t acpi[8] = {};
  struct uuid_case {
    const char* name;
    std::vector<uint8_t> path;
    std::u16string want;  // empty: no text
  };
  const uuid_case cases[] = {
      {"GPT node", device_path_builder{}.pci(2, 0).node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, gpt_node).end(),
       u"01234567-89AB-CDEF-0011-223344556677"},
      {"MBR node, then GPT node",
       device_path_builder{}
           .node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, mbr_node)
           .node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, gpt_node)
           .end(),
       u"01234567-89AB-CDEF-0011-223344556677"},
      {"MBR node only", device_path_builder{}.node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, mbr_node).end(), u""},
      // The next node's type byte is 2, where a 42-byte read would find its SignatureType.
      {"GPT node one byte short",
       device_path_builder{}
           .node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, short_gpt_node)
           .node(ACPI_DEVICE_PATH, ACPI_DP, acpi)
           .end(),
       u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t tag = 0;
    handles.add_device_path(&tag, c.path);
    pool_ptr<char16_t> text = boot_partition_uuid_string(&tag);
    EXPECT_EQ(text.get() ? std::u16string(text.get()) : std::u16string(), c.want);
    handles.entries.clear();
  }
  // A null handle and a handle without a device path both give no text, just like a path without a
  // match.
  EXPECT_EQ(boot_partition_uuid_string(nullptr).get(), nullptr);
  uint8_t no_path = 0;
  EXPECT_EQ(boot_partition_uuid_string(&no_path).get(), nullptr);
}

// A hybrid CD image: the medium has 2048-byte blocks, its GPT the sector size it was made for,
// and the boot image is the ESP, named by a CD-ROM node in the medium's blocks.
TEST_F(disk_test, el_torito_finds_the_esp_that_starts_where_the_boot_image_does) {
  max_log_level = LOG_DEBUG;
  struct cd_case {
    const char* name;
    uint32_t gpt_sector;
    uint32_t medium_block;
    // A value other than 0 stands in the boot path as it is; 1000 points away from the ESP and
    // must not match.
    uint64_t boot_start;  // in medium blocks; 0: where the ESP starts
    bool found;
    const char* message;
  };
  const cd_case cases[] = {
      {"2048-byte sectors, third size tried", 2048, 2048, 0, true,
       "Found GPT on El Torito disk with sector size 2048, 128 partition entries."},
      {"512-byte sectors on a CD", 512, 2048, 0, true,
       "Found GPT on El Torito disk with sector size 512, 128 partition entries."},
      {"boot image elsewhere", 2048, 2048, 1000, false,
       "No ESP partition matches El Torito start offset 1000 (block size 2048)."},
      {"1536-byte blocks", 1536, 1536, 0, false, "Unexpected El Torito block size 1536, skipping."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gpt_test_disk layout = gpt_disk_layout(c.gpt_sector, 8192);
    // The ESP starts on a medium block.
    uint64_t per_block = c.medium_block / c.gpt_sector;
    // Rounds the start up to a whole medium block, as the CD-ROM node cannot express anything
    // finer. With 512-byte sectors on 2048-byte blocks per_block is 4, so a first usable LBA of 34
    // becomes (34 + 3) / 4 * 4 = 36, which is medium block 9.
    layout.partitions[0].starting_lba = (layout.primary.first_usable_lba + per_block - 1) / per_block * per_block;
    std::vector<uint8_t> image = gpt_disk_image(layout);
    image.resize(image.size() / c.medium_block * c.medium_block);
    // The device gets the medium's block size, which can differ from the GPT's sector size. The
    // search therefore has to find the sector size itself and cannot take it from the media data.
    disk.emplace(image, c.medium_block);
    disk->install(fw, disk_path);
    uint64_t start = c.boot_start ? c.boot_start : layout.partitions[0].starting_lba / per_block;
    // The node's data is a 4-byte boot entry, an 8-byte start and an 8-byte size. Only the start
    // is filled in, little-endian from byte 4; the size stays zero, so a match has to rest on the
    // start alone.
    std::vector<uint8_t> cd(20);
    for (size_t i = 0; i < 8; i++)
      cd[4 + i] = static_cast<uint8_t>(start >> (8 * i));
    std::vector<uint8_t> boot_path = device_path_builder{}.pci(2, 0).node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, cd).end();
    uint8_t tag = 0;
    handles.add_device_path(&tag, boot_path);
    console.calls.clear();
    // Same call as for hard-drive nodes. The path has none here, so the UUID has to come from the
    // GPT entry whose start matches the boot image.
    pool_ptr<char16_t> text = boot_partition_uuid_string(&tag);
    EXPECT_EQ(text.get() ? std::u16string(text.get()) : std::u16string(),
              c.found ? u"01234567-89AB-CDEF-0011-223344556677" : u"");
    EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
    text.reset();
    handles.entries.clear();
    disk.reset();
  }
}

// Ties the CRC routine to the standard check value for these nine digits. Without it, an error
// shared by the GPT builder and the fake CRC service would go unnoticed, because the two would
// still agree with each other.
TEST(gpt_builder, crc32_is_the_common_one) {
  // Written as single characters because a string literal would add a terminating zero byte to the
  // checksum.
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(fake_crc32_of(check), 0xcbf43926u);
}

}  // namespace
