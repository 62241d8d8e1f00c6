#include "test/unit/builders/stub-gpt-builder.h"

#include <cstring>

#include "platform/efi/gpt.h"
#include "test/fake-firmware/crc32.h"

namespace {

void put(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, size_t width) {
  if (offset + width > bytes.size())
    return;  // a field a short entry size leaves out
  for (size_t i = 0; i < width; i++)
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_guid(std::vector<uint8_t>& bytes, size_t offset, const efi_guid& g) {
  put(bytes, offset, g.data1, 4);
  put(bytes, offset + 4, g.data2, 2);
  put(bytes, offset + 6, g.data3, 2);
  for (size_t i = 0; i < 8; i++)
    put(bytes, offset + 8 + i, g.data4[i], 1);
}

// Headers under test may name arrays of gigabytes; nothing that large is built.
constexpr size_t MAX_ARRAY_BUILT = size_t{64} << 20;

}  // namespace

gpt_test_disk gpt_disk_layout(uint32_t block_size, uint64_t block_count) {
  gpt_test_disk d;
  d.block_size = block_size;
  d.block_count = block_count;
  uint64_t array_blocks = (128 * 128 + block_size - 1) / block_size;
  uint64_t last = block_count - 1;
  d.primary.my_lba = 1;
  d.primary.alternate_lba = last;
  d.primary.partition_entry_lba = 2;
  d.primary.first_usable_lba = 2 + array_blocks;
  d.primary.last_usable_lba = last - 1 - array_blocks;
  d.backup = d.primary;
  d.backup.my_lba = last;
  d.backup.alternate_lba = 1;
  d.backup.partition_entry_lba = last - array_blocks;
  d.partitions.push_back(
      {GPT_ESP_GUID, GPT_TEST_ESP_UNIQUE, d.primary.first_usable_lba, d.primary.first_usable_lba + 63});
  return d;
}

std::vector<uint8_t> gpt_entry_array(const gpt_test_disk& disk, const gpt_test_header& h) {
  size_t size = size_t{h.number_of_partition_entries} * h.size_of_partition_entry;
  if (size > MAX_ARRAY_BUILT)
    return {};  // a header that names a huge array gets none
  std::vector<uint8_t> array(size);
  const std::vector<gpt_test_partition>& partitions = h.partitions ? *h.partitions : disk.partitions;
  for (size_t i = 0; i < partitions.size() && i < h.number_of_partition_entries; i++) {
    const gpt_test_partition& p = partitions[i];
    size_t at = i * h.size_of_partition_entry;
    if (h.size_of_partition_entry < GPT_ENTRY_SIZE_MIN)
      break;
    put_guid(array, at + GPT_ENTRY_PARTITION_TYPE_GUID, p.type);
    std::memcpy(array.data() + at + GPT_ENTRY_UNIQUE_PARTITION_GUID, p.unique_guid.data(), 16);
    put(array, at + GPT_ENTRY_STARTING_LBA, p.starting_lba, 8);
    put(array, at + GPT_ENTRY_ENDING_LBA, p.ending_lba, 8);
  }
  return array;
}

std::vector<uint8_t> gpt_header_block(const gpt_test_disk& disk, const gpt_test_header& h) {
  std::vector<uint8_t> block(GPT_HEADER_BLOCK_SIZE);
  std::memcpy(block.data(), h.signature.data(), 8);
  put(block, GPT_HEADER_REVISION, h.revision, 4);
  put(block, GPT_HEADER_HEADER_SIZE, h.header_size, 4);
  put(block, GPT_HEADER_MY_LBA, h.my_lba, 8);
  put(block, GPT_HEADER_ALTERNATE_LBA, h.alternate_lba, 8);
  put(block, GPT_HEADER_FIRST_USABLE_LBA, h.first_usable_lba, 8);
  put(block, GPT_HEADER_LAST_USABLE_LBA, h.last_usable_lba, 8);
  put(block, GPT_HEADER_PARTITION_ENTRY_LBA, h.partition_entry_lba, 8);
  put(block, GPT_HEADER_NUMBER_OF_PARTITION_ENTRIES, h.number_of_partition_entries, 4);
  put(block, GPT_HEADER_SIZE_OF_PARTITION_ENTRY, h.size_of_partition_entry, 4);
  uint32_t array_crc = 0;
  if (h.partition_entry_array_crc32)
    array_crc = *h.partition_entry_array_crc32;
  else
    array_crc = fake_crc32_of(gpt_entry_array(disk, h));
  put(block, GPT_HEADER_PARTITION_ENTRY_ARRAY_CRC32, array_crc, 4);
  uint32_t crc = h.header_crc32 ? *h.header_crc32
                                : fake_crc32_of(std::span<const uint8_t>(block).first(
                                      h.header_size <= GPT_HEADER_BLOCK_SIZE ? h.header_size : GPT_HEADER_BLOCK_SIZE));
  put(block, GPT_HEADER_HEADER_CRC32, crc, 4);
  return block;
}

std::vector<uint8_t> gpt_disk_image(const gpt_test_disk& disk) {
  std::vector<uint8_t> image(disk.block_count * disk.block_size);
  auto write = [&](uint64_t lba, const std::vector<uint8_t>& bytes) {
    uint64_t at = lba * disk.block_size;
    if (at >= image.size() || bytes.empty())
      return;
    size_t n = bytes.size() < image.size() - at ? bytes.size() : image.size() - at;
    std::memcpy(image.data() + at, bytes.data(), n);
  };
  for (bool primary : {true, false}) {
    if (primary ? !disk.write_primary : !disk.write_backup)
      continue;
    const gpt_test_header& h = primary ? disk.primary : disk.backup;
    write(h.partition_entry_lba, gpt_entry_array(disk, h));
    write(h.my_lba, gpt_header_block(disk, h));
  }
  return image;
}
