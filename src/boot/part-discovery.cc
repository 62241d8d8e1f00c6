/*
 * Finds GPT partitions on the disk behind a device handle and hands them back as a device path, an
 * opened volume or UUID text. partition_open goes through find_device, which cuts the handle's
 * path back to the disk, has try_gpt load a table and builds the path of the matching entry.
 * boot_partition_uuid_string reads the UUID straight from the path when it can and loads a table
 * only for a CD boot. Both roads load tables through read_gpt_entries, which passes the header
 * through gpt_header_check before it allocates or reads the entry array, so the code after it
 * relies on those bounds. Nothing is kept between calls, but the firmware lookups go through BS
 * and so need boot services to be still running.
 */
#include "src/boot/part-discovery.h"

#include <array>
#include <utility>

#include "platform/efi/protocol/block-io.h"
#include "src/boot/device-path-util.h"
#include "src/boot/efi-log.h"

namespace {

// Little-endian fields of a block read from disk. A read beyond the span yields 0 and sticks in
// `ok`, so a run of reads is checked once.
struct le_reader {
  std::span<const uint8_t> data;
  bool ok = true;

  uint64_t read(size_t offset, size_t width) {
    // The offset is tested first so that the subtraction cannot wrap; adding offset and width
    // instead could overflow and let a bad range through.
    if (offset > data.size() || width > data.size() - offset) {
      ok = false;
      return 0;
    }
    // Goes from the highest byte down, so the result does not depend on the host's byte order:
    // bytes 34 12 give 0x12, then 0x1200 | 0x34 = 0x1234. A width above 8 would shift the upper
    // bytes out.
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

// header_size must already be known to fit both the block and the GPT_HEADER_BLOCK_SIZE copy,
// since neither loop bound is checked here; gpt_header_check does that before it calls. A CRC
// function that fails counts as a mismatch.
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
  // Compares by subtraction, as offset plus size could wrap. An array that ends exactly at the end
  // of the medium passes: with disk_size 1048576 and offset 1032192, up to 16384 bytes fit. When
  // media_size has saturated to UINT64_MAX this test hardly limits anything, and the read itself
  // has to fail.
  return offset <= disk_size && h.entry_array_size() <= disk_size - offset;
}

}  // namespace

efi_status gpt_header_check(std::span<const uint8_t> block, uint64_t lba, uint32_t block_size, uint64_t disk_size,
                            gpt_crc32_function crc32, gpt_header* out_header) {
  // The cheapest test comes first: most blocks that are not a GPT header stop here, before any
  // field is read or a CRC is computed.
  if (!signature_matches(block))
    return EFI_VOLUME_CORRUPTED;
  le_reader r{block};
  gpt_header h{};
  h.header_size = r.u32(GPT_HEADER_HEADER_SIZE);
  // These limits must hold before the CRC step, which indexes both the block and its fixed-size
  // copy up to header_size. They also make sure the length comes from a read that succeeded, not
  // from the 0 a failed one yields.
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
  // One test covers the whole run of reads above, because a single read out of range leaves ok
  // false for good. Up to here the values are only collected; they are judged below.
  if (!r.ok)
    return EFI_VOLUME_CORRUPTED;

  if (h.revision != GPT_REVISION_1_0)
    return EFI_VOLUME_CORRUPTED;
  if (!header_crc_matches(block, h.header_size, h.header_crc32, crc32))
    return EFI_VOLUME_CORRUPTED;
  // A header names the block it was written to. A copy found elsewhere is refused even though its
  // CRC is right: a primary header with my_lba 1 that turns up in the last block does not pass as
  // the backup.
  if (h.my_lba != lba)
    return EFI_VOLUME_CORRUPTED;
  if (h.last_usable_lba < h.first_usable_lba)
    return EFI_VOLUME_CORRUPTED;
  // The minimum is what gpt_entry_at reads of each entry, so a smaller stride would make entries
  // overlap. A size of 0 is refused here too.
  if (h.size_of_partition_entry < GPT_ENTRY_SIZE_MIN || h.size_of_partition_entry % GPT_ENTRY_SIZE_MIN != 0 ||
      h.size_of_partition_entry > GPT_ENTRY_SIZE_MAX)
    return EFI_VOLUME_CORRUPTED;
  // With at least one entry of at least the minimum size, the array is never empty, so the
  // allocation and the CRC over it always have a nonzero length.
  if (h.number_of_partition_entries < 1 || h.number_of_partition_entries > GPT_ENTRY_COUNT_MAX)
    return EFI_VOLUME_CORRUPTED;
  // Block 0 is kept for the protective MBR and block 1 for the primary header, so no partition may
  // begin before block 2. gpt_find_partition relies on this to reject entries that start at 0 or
  // 1.
  if (h.first_usable_lba < 2)
    return EFI_VOLUME_CORRUPTED;
  // Both bounds come before anything is allocated for the array.
  if (h.entry_array_size() > GPT_ENTRY_ARRAY_SIZE_MAX || !entry_array_inside_disk(h, block_size, disk_size))
    return EFI_VOLUME_CORRUPTED;

  *out_header = h;
  return EFI_SUCCESS;
}

efi_guid gpt_guid_from_bytes(std::span<const uint8_t, 16> bytes) {
  // The span's fixed length of 16 covers each read, so ok needs no check. The first three fields
  // become host numbers, which lets the result be compared with GUID constants; a GUID that is
  // only printed stays as raw bytes in unique_guid.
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
  // The stride is the header's entry size, while only the first GPT_ENTRY_SIZE_MIN bytes are
  // decoded; whatever a larger entry holds after them is ignored. With entries of 256 bytes, index
  // 3 starts at offset 768.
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
  // Takes the stricter of two limits: a header may claim usable blocks past the end of the medium.
  // With last_block 9999 and last_usable_lba 20000, an entry that ends at 10000 is skipped.
  uint64_t last = last_block < header.last_usable_lba ? last_block : header.last_usable_lba;
  for (size_t i = 0; i < header.number_of_partition_entries; i++) {
    gpt_entry e{};
    // Offsets only grow with the index, so once an entry falls outside the array the later ones do
    // too.
    if (!gpt_entry_at(entries, header, i, &e))
      break;
    if (!efi_guid_equal(e.type, type))
      continue;
    // Both ends are inclusive, so a one-block partition has equal LBAs and passes. Later size
    // arithmetic depends on the end not lying before the start.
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

pool_ptr<char16_t> partition_uuid_text(std::span<const uint8_t, 16> guid) {
  pool_ptr<char16_t> text{xnew_array<char16_t>(PARTITION_UUID_TEXT_LENGTH + 1)};
  partition_uuid_format(
      guid, std::span<char16_t, PARTITION_UUID_TEXT_LENGTH + 1>(text.get(), PARTITION_UUID_TEXT_LENGTH + 1));
  return text;
}

namespace {

efi_status firmware_crc32(std::span<const uint8_t> data, uint32_t* out_crc) {
  uint32_t crc = 0;
  efi_status s = BS->CalculateCrc32(data.data(), data.size(), &crc);
  if (s != EFI_SUCCESS)
    return s;
  *out_crc = crc;
  return EFI_SUCCESS;
}

// The medium's size in bytes, or UINT64_MAX when that does not fit.
uint64_t media_size(const efi_block_io_media& media) {
  uint64_t size = 0;
  // LastBlock is an index, so the block count is one more: LastBlock 2047 with 512-byte blocks
  // gives 1048576 bytes. UINT64_MAX is tested on its own because adding 1 would wrap to 0 without
  // the multiplication noticing, and a size of 0 would put every entry array outside the disk.
  if (media.LastBlock == UINT64_MAX || __builtin_mul_overflow(media.LastBlock + 1, uint64_t{media.BlockSize}, &size))
    return UINT64_MAX;
  return size;
}

// A node of `subtype` among the media nodes, long enough to hold every field read from it.
bool is_media_node(const efi_device_path_protocol* node, uint8_t subtype, size_t length) {
  return node->Type == MEDIA_DEVICE_PATH && node->SubType == subtype && efi_device_path_node_length(*node) >= length;
}

// The last node of a path that passes is_media_node, or null. A malformed node ends the walk:
// the nodes before it are still whole.
const efi_device_path_protocol* last_media_node(const efi_device_path_protocol* path, uint8_t subtype, size_t length) {
  const efi_device_path_protocol* found = nullptr;
  device_path_walker walker = device_path_walk(path);
  // Keeps overwriting the result, so with nested nodes of the same kind the innermost one wins,
  // the one closest to the device itself.
  while (const efi_device_path_protocol* node = device_path_walker_next(&walker))
    if (is_media_node(node, subtype, length))
      found = node;
  return found;
}

// A partition's disk: the handle with Block I/O that the nodes of `path` before `node` lead to,
// connected.
efi_status locate_disk(const efi_device_path_protocol* path, const efi_device_path_protocol* node,
                       efi_handle* out_disk) {
  pool_ptr<efi_device_path_protocol> disk_path = device_path_replace_node(path, node, nullptr);
  efi_device_path_protocol* remaining = disk_path.get();
  efi_handle disk = nullptr;
  // LocateDevicePath moves remaining along the path to the part it did not match. It therefore
  // gets a second pointer, and disk_path keeps owning the start of the buffer and frees it on
  // return.
  efi_status s = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &disk);
  if (efi_status_is_error(s))
    return s;
  // Drivers may not have bound the disk's partitions yet; connecting is best-effort.
  static_cast<void>(BS->ConnectController(disk, nullptr, nullptr, true));
  *out_disk = disk;
  return EFI_SUCCESS;
}

// HandleProtocol with a typed result; a null interface counts as none.
template <typename T>
efi_status handle_protocol(efi_handle handle, const efi_guid& guid, T** out_interface) {
  void* interface = nullptr;
  efi_status s = BS->HandleProtocol(handle, &guid, &interface);
  if (efi_status_is_error(s))
    return s;
  if (!interface)
    return EFI_UNSUPPORTED;
  *out_interface = static_cast<T*>(interface);
  return EFI_SUCCESS;
}

// The two members belong together: entries has no length of its own, and its size is
// header.entry_array_size(). read_gpt_entries sets both only on success, so they never come from
// different copies of the table.
struct gpt_table {
  gpt_header header;
  pool_ptr<uint8_t> entries;
};

// The primary header, then its backup, then the medium's last block: the first valid copy.
efi_status try_gpt(efi_disk_io_protocol* disk, const efi_block_io_media& media, gpt_table* out_table) {
  uint64_t disk_size = media_size(media);
  uint64_t alternate = 0;
  gpt_table t{};
  efi_status s =
      read_gpt_entries(disk, media.MediaId, media.BlockSize, disk_size, 1, &alternate, &t.header, &t.entries);
  // alternate is still 0 when the primary block could not be read, and then there is no backup
  // address to follow. It may come from a header that failed its checks; that is acceptable
  // because the block it leads to must pass the same checks by itself.
  if (s != EFI_SUCCESS && s != EFI_NOT_FOUND && alternate != 0)
    s = read_gpt_entries(disk, media.MediaId, media.BlockSize, disk_size, alternate, nullptr, &t.header, &t.entries);
  // The last block is the usual place of the backup and helps when the primary no longer names it.
  // It is left out when alternate already pointed there, as the same read would be repeated.
  if (s != EFI_SUCCESS && s != EFI_NOT_FOUND && media.LastBlock != alternate)
    s = read_gpt_entries(disk, media.MediaId, media.BlockSize, disk_size, media.LastBlock, nullptr, &t.header,
                         &t.entries);
  // Read errors, bad headers and bad array CRCs all leave as EFI_NOT_FOUND; the detail is only in
  // the debug lines of the single attempts.
  if (s != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  *out_table = std::move(t);
  return EFI_SUCCESS;
}

}  // namespace

efi_status read_gpt_entries(efi_disk_io_protocol* disk, uint32_t media_id, uint32_t block_size, uint64_t disk_size,
                            uint64_t lba, uint64_t* out_alternate_lba, gpt_header* out_header,
                            pool_ptr<uint8_t>* out_entries) {
  stub_assert_text(disk, "disk_io");
  uint64_t offset = 0;
  if (__builtin_mul_overflow(lba, uint64_t{block_size}, &offset))
    return log_debug(EFI_INVALID_PARAMETER, "LBA %lu * block size %u overflow: %m", lba, block_size);

  std::array<uint8_t, GPT_HEADER_BLOCK_SIZE> block{};
  // Disk I/O takes a byte offset and length, so a fixed GPT_HEADER_BLOCK_SIZE is read whatever the
  // block size. This is also what lets the El Torito code try sector sizes other than the
  // medium's.
  efi_status s = disk->ReadDisk(disk, media_id, offset, block.size(), block.data());
  if (efi_status_is_error(s))
    return log_debug(s, "Failed to read GPT header at LBA %lu: %m", lba);
  // Has to come before the header check: a damaged primary may still hold a usable pointer to its
  // backup, and callers need it exactly when this call fails.
  if (out_alternate_lba)
    *out_alternate_lba = le_reader{block}.u64(GPT_HEADER_ALTERNATE_LBA);

  gpt_header h{};
  if (gpt_header_check(block, lba, block_size, disk_size, firmware_crc32, &h) != EFI_SUCCESS)
    return log_debug(EFI_VOLUME_CORRUPTED, "GPT header at LBA %lu is not valid: %m", lba);

  uint64_t entry_offset = 0;
  if (__builtin_mul_overflow(h.partition_entry_lba, uint64_t{block_size}, &entry_offset))
    return log_debug(EFI_INVALID_PARAMETER, "Partition entry LBA %lu * block size %u overflow: %m",
                     h.partition_entry_lba, block_size);
  // Bounded by the header check: at most GPT_ENTRY_ARRAY_SIZE_MAX bytes.
  size_t size = h.entry_array_size();
  pool_ptr<uint8_t> entries{static_cast<uint8_t*>(xmalloc(size))};
  s = disk->ReadDisk(disk, media_id, entry_offset, size, entries.get());
  if (efi_status_is_error(s))
    return log_debug(s, "Failed to read GPT partition entries at LBA %lu: %m", h.partition_entry_lba);
  uint32_t crc = 0;
  s = BS->CalculateCrc32(entries.get(), size, &crc);
  if (s != EFI_SUCCESS)
    return log_debug(s, "Failed to calculate CRC32 of GPT partition entries: %m");
  // The expected value sits in a header whose own CRC has already matched, so this ties the array
  // to that header. Until it matches, the outputs stay untouched and the buffer is freed on
  // return.
  if (crc != h.partition_entry_array_crc32)
    return log_debug(EFI_CRC_ERROR, "GPT partition entries CRC32 mismatch (got 0x%08x, expected 0x%08x): %m", crc,
                     h.partition_entry_array_crc32);

  *out_header = h;
  *out_entries = std::move(entries);
  return EFI_SUCCESS;
}

efi_status find_device(const efi_guid* type, efi_handle device, pool_ptr<efi_device_path_protocol>* out_path) {
  stub_assert(device);
  stub_assert(type);
  stub_assert(out_path);
  efi_device_path_protocol* path = nullptr;
  efi_status s = handle_protocol(device, EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
  if (efi_status_is_error(s))
    return log_debug(s, "Failed to get device path: %m");

  // A node shorter than its defined length would have its fields read beyond it.
  const efi_device_path_protocol* part_node =
      last_media_node(path, MEDIA_HARDDRIVE_DP, sizeof(efi_hard_drive_device_path));
  if (!part_node)
    return log_debug(EFI_NOT_FOUND, "No hard drive device path node found.");

  efi_handle disk = nullptr;
  s = locate_disk(path, part_node, &disk);
  if (efi_status_is_error(s))
    return log_debug(s, "Failed to locate disk device: %m");
  efi_block_io_protocol* block_io = nullptr;
  s = handle_protocol(disk, EFI_BLOCK_IO_PROTOCOL_GUID, &block_io);
  if (efi_status_is_error(s))
    return log_debug(s, "Failed to get block I/O protocol: %m");
  const efi_block_io_media* media = block_io->Media;
  // LogicalPartition set means the handle is itself a partition, not the whole disk whose GPT is
  // wanted. A LastBlock of 1 or less leaves no block after the MBR and the primary header. The
  // BlockSize limits keep the multiplier used for every LBA sensible.
  if (!media || media->LogicalPartition || !media->MediaPresent || media->LastBlock <= 1 || media->BlockSize < 512 ||
      media->BlockSize > 4096)
    return EFI_NOT_FOUND;
  efi_disk_io_protocol* disk_io = nullptr;
  s = handle_protocol(disk, EFI_DISK_IO_PROTOCOL_GUID, &disk_io);
  if (efi_status_is_error(s))
    return log_debug(s, "Failed to get disk I/O protocol: %m");

  gpt_table table{};
  s = try_gpt(disk_io, *media, &table);
  if (s != EFI_SUCCESS)
    return s;
  size_t number = 0;
  gpt_entry entry{};
  s = gpt_find_partition(table.header, std::span<const uint8_t>(table.entries.get(), table.header.entry_array_size()),
                         *type, media->LastBlock, &number, &entry);
  if (s != EFI_SUCCESS)
    return s;

  efi_hard_drive_device_path node{};
  // The node length is stored as two bytes, low byte first; the structure is shorter than 256
  // bytes, so the high byte is 0.
  node.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof(efi_hard_drive_device_path), 0}};
  // The number is the entry's place in the array counted from 1, unused and skipped entries
  // included, and the header check limits it to GPT_ENTRY_COUNT_MAX, so the cast loses nothing.
  node.PartitionNumber = static_cast<uint32_t>(number);
  node.PartitionStart = entry.starting_lba;
  // The end is inclusive: LBAs 2048 to 4095 make 2048 blocks. gpt_find_partition has made sure
  // that the end is not before the start, so this cannot wrap.
  node.PartitionSize = entry.ending_lba - entry.starting_lba + 1;
  for (size_t i = 0; i < 16; i++)
    node.Signature[i] = entry.unique_guid[i];
  node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  node.SignatureType = SIGNATURE_TYPE_GUID;
  *out_path = device_path_replace_node(path, part_node, reinterpret_cast<const efi_device_path_protocol*>(&node));
  return EFI_SUCCESS;
}

efi_status partition_open(const efi_guid* type, efi_handle device, file_owner* out_root) {
  stub_assert(out_root);
  pool_ptr<efi_device_path_protocol> path;
  efi_status s = find_device(type, device, &path);
  if (s != EFI_SUCCESS)
    return s;
  // remaining points into the buffer that path owns, so path has to live until the end-node test
  // below is done.
  efi_device_path_protocol* remaining = path.get();
  efi_handle partition = nullptr;
  s = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &partition);
  if (efi_status_is_error(s))
    return s;
  // A handle for only a prefix of the path is the disk or something between, not the partition.
  if (!remaining || !device_path_is_end(remaining))
    return EFI_NOT_FOUND;
  return open_volume_root(partition, out_root);
}

pool_ptr<char16_t> disk_get_part_uuid_eltorito(const efi_device_path_protocol* path) {
  stub_assert_text(path, "dp");
  const efi_device_path_protocol* cd_node = last_media_node(path, MEDIA_CDROM_DP, sizeof(efi_cdrom_device_path));
  if (!cd_node) {
    log_debug(EFI_NOT_FOUND, "No El Torito device path node found.");
    return {};
  }
  efi_handle disk = nullptr;
  efi_status s = locate_disk(path, cd_node, &disk);
  if (efi_status_is_error(s)) {
    log_debug(s, "Failed to locate disk device for El Torito boot: %m");
    return {};
  }
  efi_block_io_protocol* block_io = nullptr;
  s = handle_protocol(disk, EFI_BLOCK_IO_PROTOCOL_GUID, &block_io);
  // Media is looked at only when the protocol was found, since block_io is still null otherwise.
  // The log line picks its status the same way, as a null Media comes with a success status.
  if (efi_status_is_error(s) || !block_io->Media) {
    log_debug(efi_status_is_error(s) ? s : EFI_UNSUPPORTED, "Failed to get block I/O protocol for El Torito disk: %m");
    return {};
  }
  const efi_block_io_media& media = *block_io->Media;
  if (media.LogicalPartition || !media.MediaPresent || media.LastBlock <= 1) {
    log_debug(EFI_SUCCESS, "El Torito disk has unsuitable media (partition=%ls, present=%ls, lastblock=%lu).",
              media.LogicalPartition ? u"yes" : u"no", media.MediaPresent ? u"yes" : u"no", media.LastBlock);
    return {};
  }
  // Masking with size minus 1 clears a power of two to 0, as 2048 & 2047 does, while 1536 & 1535
  // leaves 1024 and is refused.
  if (media.BlockSize < 512 || media.BlockSize > 4096 || (media.BlockSize & (media.BlockSize - 1)) != 0) {
    log_debug(EFI_SUCCESS, "Unexpected El Torito block size %u, skipping.", media.BlockSize);
    return {};
  }
  efi_disk_io_protocol* disk_io = nullptr;
  s = handle_protocol(disk, EFI_DISK_IO_PROTOCOL_GUID, &disk_io);
  if (efi_status_is_error(s)) {
    log_debug(s, "Failed to get disk I/O protocol for El Torito disk: %m");
    return {};
  }

  // The GPT of a hybrid image is written for the sector size of the disk it was made for, which
  // need not be the CD's.
  uint64_t disk_size = media_size(media);
  gpt_table table{};
  uint32_t sector_size = 0;
  // Only the factor that turns LBAs into bytes changes between rounds: the primary header is
  // looked for at byte 512, 1024, 2048 and 4096 in turn. disk_size stays the real medium's size in
  // bytes, so the bounds check holds for each guess.
  for (uint32_t size : {512u, 1024u, 2048u, 4096u}) {
    uint64_t alternate = 0;
    s = read_gpt_entries(disk_io, media.MediaId, size, disk_size, 1, &alternate, &table.header, &table.entries);
    // EFI_VOLUME_CORRUPTED is the normal answer for a wrong guess and is not reported a second
    // time; other failures are logged and the search goes on.
    if (s != EFI_SUCCESS && s != EFI_VOLUME_CORRUPTED)
      log_debug(s, "Failed to read primary GPT header at sector size %u, ignoring: %m", size);
    if (s != EFI_SUCCESS && alternate != 0) {
      s = read_gpt_entries(disk_io, media.MediaId, size, disk_size, alternate, nullptr, &table.header, &table.entries);
      if (s != EFI_SUCCESS && s != EFI_VOLUME_CORRUPTED)
        log_debug(s, "Failed to read backup GPT header at sector size %u, ignoring: %m", size);
    }
    if (s == EFI_SUCCESS) {
      log_debug(EFI_SUCCESS, "Found GPT on El Torito disk with sector size %u, %u partition entries.", size,
                table.header.number_of_partition_entries);
      sector_size = size;
      break;
    }
  }
  if (sector_size == 0) {
    log_debug(EFI_NOT_FOUND, "No valid GPT found on El Torito disk at any sector size.");
    return {};
  }

  efi_cdrom_device_path cd{};
  // Device path nodes need not be aligned for their 64-bit fields, so the node is copied before
  // they are read. last_media_node has already made sure that it is at least this long.
  memcpy_internal(&cd, cd_node, sizeof(cd));
  uint64_t start_offset = 0;
  // The two starts are counted in different units and must meet in bytes: boot image block 100 on
  // a 2048-byte CD is byte 204800, which matches a GPT entry at LBA 400 with 512-byte sectors.
  if (__builtin_mul_overflow(cd.PartitionStart, uint64_t{media.BlockSize}, &start_offset)) {
    log_debug(EFI_SUCCESS, "El Torito start offset overflow.");
    return {};
  }
  std::span<const uint8_t> entries(table.entries.get(), table.header.entry_array_size());
  for (size_t i = 0; i < table.header.number_of_partition_entries; i++) {
    gpt_entry e{};
    if (!gpt_entry_at(entries, table.header, i, &e))
      break;
    uint64_t entry_offset = 0;
    // The overflow test stands before the comparison because entry_offset holds a wrapped value
    // after an overflow, and that could equal start_offset by chance.
    if (!efi_guid_equal(e.type, GPT_ESP_GUID) ||
        __builtin_mul_overflow(e.starting_lba, uint64_t{sector_size}, &entry_offset) || entry_offset != start_offset)
      continue;
    return partition_uuid_text(std::span<const uint8_t, 16>(e.unique_guid));
  }
  log_debug(EFI_NOT_FOUND, "No ESP partition matches El Torito start offset %lu (block size %u).", cd.PartitionStart,
            media.BlockSize);
  return {};
}

pool_ptr<char16_t> boot_partition_uuid_string(efi_handle device) {
  if (!device)
    return {};
  efi_device_path_protocol* path = nullptr;
  if (efi_status_is_error(handle_protocol(device, EFI_DEVICE_PATH_PROTOCOL_GUID, &path)))
    return {};
  device_path_walker walker = device_path_walk(path);
  while (const efi_device_path_protocol* node = device_path_walker_next(&walker)) {
    // A node shorter than its defined length would have its signature read beyond it.
    if (!is_media_node(node, MEDIA_HARDDRIVE_DP, sizeof(efi_hard_drive_device_path)))
      continue;
    efi_hard_drive_device_path hd{};
    memcpy_internal(&hd, node, sizeof(hd));
    // Nodes with another signature type, such as those of an MBR disk, carry no GUID and are
    // passed over. The first GUID node answers without any disk access.
    if (hd.SignatureType == SIGNATURE_TYPE_GUID)
      return partition_uuid_text(std::span<const uint8_t, 16>(hd.Signature));
  }
  // path cannot be null here, as handle_protocol turns a null interface into an error; the
  // function called asserts on a null path.
  return disk_get_part_uuid_eltorito(path);
}
