#include "src/boot/part-discovery.h"

#include <functional>
#include <string>
#include <vector>

#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-gpt-builder.h"

namespace {

efi_status test_crc32(std::span<const uint8_t> data, uint32_t* out_crc) {
  *out_crc = gpt_test_crc32(data);
  return EFI_SUCCESS;
}

efi_status failing_crc32(std::span<const uint8_t>, uint32_t*) {
  return EFI_UNSUPPORTED;
}

class part_discovery : public stub_test {};

constexpr efi_guid LINUX_DATA_GUID = {0x0fc63daf, 0x8483, 0x4772, {0x8e, 0x79, 0x3d, 0x69, 0x7d, 0x47, 0x7d, 0xe4}};

struct header_case {
  const char* name;
  std::function<void(gpt_test_header&)> change;
  efi_status want;
};

TEST_F(part_discovery, header_checks) {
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
    gpt_test_header h = disk.primary;
    c.change(h);
    std::vector<uint8_t> block = gpt_header_block(disk, h);
    gpt_header out{};
    out.revision = 0xdead;
    EXPECT_EQ(gpt_header_check(block, 1, 512, 8192 * 512, test_crc32, &out), c.want);
    if (c.want == EFI_SUCCESS) {
      EXPECT_EQ(out.header_size, h.header_size);
      EXPECT_EQ(out.alternate_lba, h.alternate_lba);
      EXPECT_EQ(out.partition_entry_lba, h.partition_entry_lba);
      EXPECT_EQ(out.entry_array_size(), size_t{h.number_of_partition_entries} * h.size_of_partition_entry);
    } else {
      EXPECT_EQ(out.revision, 0xdeadu);  // untouched
    }
  }
}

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

TEST_F(part_discovery, find_partition_takes_the_first_sound_entry_by_its_number) {
  gpt_test_disk disk = gpt_disk_layout(512, 8192);
  uint64_t first = disk.primary.first_usable_lba;
  uint64_t last_usable = disk.primary.last_usable_lba;
  std::array<uint8_t, 16> other = {1};
  struct find_case {
    const char* name;
    std::vector<gpt_test_partition> partitions;
    uint64_t last_block;
    efi_status want;
    size_t want_number;
    uint64_t want_start;
  };
  const efi_guid none{};
  const find_case cases[] = {
      {"first entry", {{GPT_ESP_GUID, other, first, first + 9}}, 8191, EFI_SUCCESS, 1, first},
      {"after an empty and another type",
       {{none, other, 0, 0}, {LINUX_DATA_GUID, other, first, first + 9}, {GPT_ESP_GUID, other, first + 10, first + 19}},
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
      {"no such type", {{LINUX_DATA_GUID, other, first, first + 9}}, 8191, EFI_NOT_FOUND, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk.partitions = c.partitions;
    std::vector<uint8_t> block = gpt_header_block(disk, disk.primary);
    gpt_header h{};
    ASSERT_EQ(gpt_header_check(block, 1, 512, 8192 * 512, test_crc32, &h), EFI_SUCCESS);
    std::vector<uint8_t> entries = gpt_entry_array(disk, disk.primary);
    size_t number = 0;
    gpt_entry e{};
    EXPECT_EQ(gpt_find_partition(h, entries, GPT_ESP_GUID, c.last_block, &number, &e), c.want);
    EXPECT_EQ(number, c.want_number);
    EXPECT_EQ(e.starting_lba, c.want_start);
  }
}

TEST_F(part_discovery, a_skipped_entry_is_named_in_a_debug_line) {
  max_log_level = LOG_DEBUG;
  gpt_test_disk disk = gpt_disk_layout(512, 8192);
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
  std::vector<uint8_t> entries(128 * 2 + 127);
  gpt_entry e{};
  EXPECT_TRUE(gpt_entry_at(entries, h, 1, &e));
  EXPECT_FALSE(gpt_entry_at(entries, h, 2, &e));
  EXPECT_FALSE(gpt_entry_at(entries, h, SIZE_MAX / 64, &e));
}

TEST_F(part_discovery, uuid_text_groups_the_guid_as_the_firmware_shows_it) {
  const uint8_t esp_bytes[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
  std::array<char16_t, PARTITION_UUID_TEXT_LENGTH + 1> text{};
  partition_uuid_format(std::span<const uint8_t, 16>(esp_bytes), text);
  EXPECT_EQ(std::u16string(text.data()), u"C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_TRUE(efi_guid_equal(gpt_guid_from_bytes(std::span<const uint8_t, 16>(esp_bytes)), GPT_ESP_GUID));
}

TEST(gpt_builder, crc32_is_the_common_one) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(gpt_test_crc32(check), 0xcbf43926u);
}

}  // namespace
