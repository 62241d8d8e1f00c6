#include "src/boot/part-discovery.h"

#include <array>

#include "src/boot/efi-log.h"

namespace {

// Little-endian fields of a block read from disk. A read beyond the span yields 0 and sticks in
// `ok`, so a run of reads is checked once.
struct le_reader {
  std::span<const uint8_t> data;
  bool ok = true;

  uint64_t read(size_t offset, size_t width) {
    if (offset > data.size() || width > data.size() - offset) {
      ok = false;
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = width; i > 0; i--)
      value = (value << 8) | data[offset + i - 1];
    return value;
  }
  uint32_t u32(size_t offset) { return static_cast<uint32_t>(read(offset, 4)); }
  uint64_t u64(size_t offset) { return read(offset, 8); }
};

bool signature_matches(std::span<const uint8_t> block) {
  if (block.size() < sizeof(GPT_SIGNATURE))
    return false;
  for (size_t i = 0; i < sizeof(GPT_SIGNATURE); i++)
    if (block[i] != static_cast<uint8_t>(GPT_SIGNATURE[i]))
      return false;
  return true;
}

bool header_crc_matches(std::span<const uint8_t> block, uint32_t header_size, uint32_t stored,
                        gpt_crc32_function crc32) {
  // The CRC covers the header with its own field zero: computed over a copy, as the block the
  // caller holds is not ours to change.
  std::array<uint8_t, GPT_HEADER_BLOCK_SIZE> copy{};
  for (size_t i = 0; i < header_size; i++)
    copy[i] = block[i];
  for (size_t i = 0; i < 4; i++)
    copy[GPT_HEADER_HEADER_CRC32 + i] = 0;
  uint32_t computed = 0;
  if (crc32(std::span<const uint8_t>(copy.data(), header_size), &computed) != EFI_SUCCESS)
    return false;
  return computed == stored;
}

// Whether the entry array lies inside the medium. An LBA whose byte offset does not fit in 64
// bits passes here: reading it reports the overflow.
bool entry_array_inside_disk(const gpt_header& h, uint32_t block_size, uint64_t disk_size) {
  uint64_t offset = 0;
  if (__builtin_mul_overflow(h.partition_entry_lba, uint64_t{block_size}, &offset))
    return true;
  return offset <= disk_size && h.entry_array_size() <= disk_size - offset;
}

}  // namespace

efi_status gpt_header_check(std::span<const uint8_t> block, uint64_t lba, uint32_t block_size, uint64_t disk_size,
                            gpt_crc32_function crc32, gpt_header* out_header) {
  if (!signature_matches(block))
    return EFI_VOLUME_CORRUPTED;
  le_reader r{block};
  gpt_header h{};
  h.header_size = r.u32(GPT_HEADER_HEADER_SIZE);
  if (!r.ok || h.header_size < GPT_HEADER_SIZE_MIN || h.header_size > GPT_HEADER_BLOCK_SIZE ||
      h.header_size > block.size())
    return EFI_VOLUME_CORRUPTED;
  h.revision = r.u32(GPT_HEADER_REVISION);
  h.header_crc32 = r.u32(GPT_HEADER_HEADER_CRC32);
  h.my_lba = r.u64(GPT_HEADER_MY_LBA);
  h.alternate_lba = r.u64(GPT_HEADER_ALTERNATE_LBA);
  h.first_usable_lba = r.u64(GPT_HEADER_FIRST_USABLE_LBA);
  h.last_usable_lba = r.u64(GPT_HEADER_LAST_USABLE_LBA);
  h.partition_entry_lba = r.u64(GPT_HEADER_PARTITION_ENTRY_LBA);
  h.number_of_partition_entries = r.u32(GPT_HEADER_NUMBER_OF_PARTITION_ENTRIES);
  h.size_of_partition_entry = r.u32(GPT_HEADER_SIZE_OF_PARTITION_ENTRY);
  h.partition_entry_array_crc32 = r.u32(GPT_HEADER_PARTITION_ENTRY_ARRAY_CRC32);
  if (!r.ok)
    return EFI_VOLUME_CORRUPTED;

  if (h.revision != GPT_REVISION_1_0)
    return EFI_VOLUME_CORRUPTED;
  if (!header_crc_matches(block, h.header_size, h.header_crc32, crc32))
    return EFI_VOLUME_CORRUPTED;
  if (h.my_lba != lba)
    return EFI_VOLUME_CORRUPTED;
  if (h.last_usable_lba < h.first_usable_lba)
    return EFI_VOLUME_CORRUPTED;
  if (h.size_of_partition_entry < GPT_ENTRY_SIZE_MIN || h.size_of_partition_entry % GPT_ENTRY_SIZE_MIN != 0 ||
      h.size_of_partition_entry > GPT_ENTRY_SIZE_MAX)
    return EFI_VOLUME_CORRUPTED;
  if (h.number_of_partition_entries < 1 || h.number_of_partition_entries > GPT_ENTRY_COUNT_MAX)
    return EFI_VOLUME_CORRUPTED;
  if (h.first_usable_lba < 2)
    return EFI_VOLUME_CORRUPTED;
  // Both bounds come before anything is allocated for the array.
  if (h.entry_array_size() > GPT_ENTRY_ARRAY_SIZE_MAX || !entry_array_inside_disk(h, block_size, disk_size))
    return EFI_VOLUME_CORRUPTED;

  *out_header = h;
  return EFI_SUCCESS;
}

efi_guid gpt_guid_from_bytes(std::span<const uint8_t, 16> bytes) {
  le_reader r{bytes};
  efi_guid g{};
  g.data1 = static_cast<uint32_t>(r.read(0, 4));
  g.data2 = static_cast<uint16_t>(r.read(4, 2));
  g.data3 = static_cast<uint16_t>(r.read(6, 2));
  for (size_t i = 0; i < 8; i++)
    g.data4[i] = bytes[8 + i];
  return g;
}

bool gpt_entry_at(std::span<const uint8_t> entries, const gpt_header& header, size_t index, gpt_entry* out_entry) {
  size_t offset = 0;
  if (__builtin_mul_overflow(index, size_t{header.size_of_partition_entry}, &offset))
    return false;
  if (offset > entries.size() || GPT_ENTRY_SIZE_MIN > entries.size() - offset)
    return false;
  std::span<const uint8_t> raw = entries.subspan(offset, GPT_ENTRY_SIZE_MIN);
  le_reader r{raw};
  gpt_entry e{};
  e.type = gpt_guid_from_bytes(raw.subspan<GPT_ENTRY_PARTITION_TYPE_GUID, 16>());
  for (size_t i = 0; i < 16; i++)
    e.unique_guid[i] = raw[GPT_ENTRY_UNIQUE_PARTITION_GUID + i];
  e.starting_lba = r.u64(GPT_ENTRY_STARTING_LBA);
  e.ending_lba = r.u64(GPT_ENTRY_ENDING_LBA);
  *out_entry = e;
  return true;
}

efi_status gpt_find_partition(const gpt_header& header, std::span<const uint8_t> entries, const efi_guid& type,
                              uint64_t last_block, size_t* out_number, gpt_entry* out_entry) {
  uint64_t last = last_block < header.last_usable_lba ? last_block : header.last_usable_lba;
  for (size_t i = 0; i < header.number_of_partition_entries; i++) {
    gpt_entry e{};
    if (!gpt_entry_at(entries, header, i, &e))
      break;
    if (!efi_guid_equal(e.type, type))
      continue;
    if (e.starting_lba < header.first_usable_lba || e.ending_lba > last || e.ending_lba < e.starting_lba) {
      log_debug(EFI_SUCCESS, "Ignoring partition entry %zu with invalid LBA range %lu-%lu.", i + 1, e.starting_lba,
                e.ending_lba);
      continue;
    }
    *out_number = i + 1;
    *out_entry = e;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

void partition_uuid_format(std::span<const uint8_t, 16> guid, std::span<char16_t, PARTITION_UUID_TEXT_LENGTH + 1> out) {
  // The first three groups are little-endian numbers, the rest bytes in storage order.
  static constexpr uint8_t ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char16_t HEX[] = u"0123456789ABCDEF";
  size_t at = 0;
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out[at++] = u'-';
    uint8_t b = guid[ORDER[i]];
    out[at++] = HEX[b >> 4];
    out[at++] = HEX[b & 0xf];
  }
  out[at] = u'\0';
}
