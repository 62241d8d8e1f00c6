#pragma once
// Disk images with a GUID partition table. gpt_disk_layout() gives a valid disk (both headers,
// both entry arrays, right CRCs, one ESP); a test changes the field under test, and a CRC that
// is set stays as set while an unset one is computed over what was written.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/efi/types.h"

struct gpt_test_partition {
  efi_guid type;
  std::array<uint8_t, 16> unique_guid;
  uint64_t starting_lba;
  uint64_t ending_lba;
};

struct gpt_test_header {
  std::array<uint8_t, 8> signature = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
  uint32_t revision = 0x00010000;
  uint32_t header_size = 92;
  std::optional<uint32_t> header_crc32;  // computed when unset
  uint64_t my_lba = 1;
  uint64_t alternate_lba = 0;
  uint64_t first_usable_lba = 34;
  uint64_t last_usable_lba = 0;
  uint64_t partition_entry_lba = 2;
  uint32_t number_of_partition_entries = 128;
  uint32_t size_of_partition_entry = 128;
  std::optional<uint32_t> partition_entry_array_crc32;  // computed over this header's array when unset
  // This copy's entries when they differ from the disk's.
  std::optional<std::vector<gpt_test_partition>> partitions;
};

struct gpt_test_disk {
  uint32_t block_size = 512;
  uint64_t block_count = 0;
  std::vector<gpt_test_partition> partitions;  // entries 1, 2, ... of both arrays
  gpt_test_header primary;
  gpt_test_header backup;
  bool write_primary = true;
  bool write_backup = true;
};

// A disk of `block_count` blocks with one ESP from first_usable_lba on, its headers at
// LBA 1 and the last LBA, the backup array just before the backup header.
gpt_test_disk gpt_disk_layout(uint32_t block_size = 512, uint64_t block_count = 8192);

// The image: zero blocks with the headers and arrays of `disk` written at their LBAs.
std::vector<uint8_t> gpt_disk_image(const gpt_test_disk& disk);

// One header block (512 bytes) as `disk` would write it for `header` (for tests of the checks).
std::vector<uint8_t> gpt_header_block(const gpt_test_disk& disk, const gpt_test_header& header);
// The entry array as `header` lays it out; empty for an array beyond 64 MiB.
std::vector<uint8_t> gpt_entry_array(const gpt_test_disk& disk, const gpt_test_header& header);

// The ESP's unique GUID in the default layout: the bytes of 01234567-89ab-cdef-0011-223344556677.
inline constexpr std::array<uint8_t, 16> GPT_TEST_ESP_UNIQUE = {0x67, 0x45, 0x23, 0x01, 0xab, 0x89, 0xef, 0xcd,
                                                                0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
