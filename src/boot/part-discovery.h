#pragma once
// Partition discovery on the disk the image came from: GPT header and entry-array checks, the
// device path and file system of a partition found by type, and the UUID text of the partition
// the image was booted from. Disk contents are outside input: every field is read with a bound.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/efi/device-path.h"
#include "platform/efi/gpt.h"
#include "platform/efi/protocol/disk-io.h"
#include "platform/efi/status.h"
#include "platform/efi/types.h"
#include "src/boot/efi-file.h"
#include "src/boot/util.h"

// The header fields partition discovery reads, in host order.
struct gpt_header {
  uint32_t revision;
  uint32_t header_size;
  uint32_t header_crc32;
  uint64_t my_lba;
  uint64_t alternate_lba;
  uint64_t first_usable_lba;
  uint64_t last_usable_lba;
  uint64_t partition_entry_lba;
  uint32_t number_of_partition_entries;
  uint32_t size_of_partition_entry;
  uint32_t partition_entry_array_crc32;

  // The entry array's length in bytes; within GPT_ENTRY_ARRAY_SIZE_MAX for a checked header.
  size_t entry_array_size() const { return size_t{number_of_partition_entries} * size_of_partition_entry; }
};

struct gpt_entry {
  efi_guid type;
  uint8_t unique_guid[16];  // in storage order, as a hard-drive node's Signature holds it
  uint64_t starting_lba;
  uint64_t ending_lba;
};

constexpr uint32_t GPT_ENTRY_COUNT_MAX = 1024;
// A header with a valid CRC may still name any entry size: these bounds keep a disk's word on how
// much to allocate small, and a header beyond them is treated as corrupt.
constexpr uint32_t GPT_ENTRY_SIZE_MAX = 4096;
constexpr size_t GPT_ENTRY_ARRAY_SIZE_MAX = size_t{1} << 20;

// Where the CRC32 of a byte range comes from: the firmware in the stub, a plain function in tests.
using gpt_crc32_function = efi_status (*)(std::span<const uint8_t> data, uint32_t* out_crc);

// Checks the header block read from `lba` of a medium of disk_size bytes, whose GPT uses blocks of
// block_size bytes. EFI_SUCCESS fills *out_header; any failed check, a failed CRC computation
// included, gives EFI_VOLUME_CORRUPTED and leaves it alone. Logs nothing.
efi_status gpt_header_check(std::span<const uint8_t> block, uint64_t lba, uint32_t block_size, uint64_t disk_size,
                            gpt_crc32_function crc32, gpt_header* out_header);

// The entry at 0-based `index` of an entry array laid out as `header` says; false (and *out_entry
// untouched) when it does not lie inside `entries`.
bool gpt_entry_at(std::span<const uint8_t> entries, const gpt_header& header, size_t index, gpt_entry* out_entry);

// The first entry of `type` whose range lies inside the usable area and the medium (last_block
// is its last LBA); an entry of that type with a range that does not is skipped with a debug
// line. Fills its 1-based number and the entry; EFI_NOT_FOUND when none qualifies.
efi_status gpt_find_partition(const gpt_header& header, std::span<const uint8_t> entries, const efi_guid& type,
                              uint64_t last_block, size_t* out_number, gpt_entry* out_entry);

// The 16 bytes of a GUID as stored (first three fields little-endian) as a value.
efi_guid gpt_guid_from_bytes(std::span<const uint8_t, 16> bytes);

// Partition UUID text: 36 upper-case hexadecimal characters and dashes, then a NUL.
constexpr size_t PARTITION_UUID_TEXT_LENGTH = 36;
void partition_uuid_format(std::span<const uint8_t, 16> guid, std::span<char16_t, PARTITION_UUID_TEXT_LENGTH + 1> out);

// The UUID text of a GUID in storage order, in a new string.
pool_ptr<char16_t> partition_uuid_text(std::span<const uint8_t, 16> guid);

// Reads and checks the GPT header at `lba` and its entry array, through `disk` (a medium of
// disk_size bytes whose GPT uses blocks of block_size bytes). *out_alternate_lba, when given,
// receives the header's AlternateLBA as read, before any check. On success fills the header and
// the array (header.entry_array_size() bytes). Fails with the read's status, EFI_VOLUME_CORRUPTED
// for a header that does not pass, EFI_INVALID_PARAMETER when an offset overflows and
// EFI_CRC_ERROR for an array that does not match its CRC; each with a debug line. Asserts
// "disk_io" on a null protocol.
efi_status read_gpt_entries(efi_disk_io_protocol* disk, uint32_t media_id, uint32_t block_size, uint64_t disk_size,
                            uint64_t lba, uint64_t* out_alternate_lba, gpt_header* out_header,
                            pool_ptr<uint8_t>* out_entries);

// The device path of the first sound partition of `type` on the disk `device` lies on: the
// device's own path with its last hard-drive node replaced by one for that partition, nodes after
// it dropped. EFI_NOT_FOUND when the path has no hard-drive node, the medium is not a whole
// disk that can hold a GPT, no GPT copy is valid, or the first valid one has no such partition;
// otherwise the failed firmware call's status. Asserts "device" on a null device.
efi_status find_device(const efi_guid* type, efi_handle device, pool_ptr<efi_device_path_protocol>* out_path);

// The root directory of that partition's file system. The partition is taken only when the
// firmware's handle carries exactly the built path. Statuses as find_device and opening the
// volume give them; EFI_NOT_FOUND when only a shorter prefix of the path has a handle.
efi_status partition_open(const efi_guid* type, efi_handle device, file_owner* out_root);

// The UUID text of the ESP on the CD medium the El Torito boot image of `path` comes from: the
// ESP of the medium's GPT that starts where the boot image starts. Null when there is none, with
// a debug line. Asserts "dp" on a null path.
pool_ptr<char16_t> disk_get_part_uuid_eltorito(const efi_device_path_protocol* path);

// The UUID text of the partition `device` is: from its GPT hard-drive node, else through the El
// Torito road. Null for a null device, one without a device path, or no answer.
pool_ptr<char16_t> boot_partition_uuid_string(efi_handle device);
