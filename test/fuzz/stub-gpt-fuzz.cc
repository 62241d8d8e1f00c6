// The GPT header checks and the partition search over arbitrary bytes. The first byte holds
// flags. Raw inputs: the next 512 bytes are the header block, the rest the entry array. Patch
// inputs: the rest is (offset, value) byte pairs applied to a valid header and array, so that
// most inputs reach the checks behind the signature. The header CRC is made to match when the
// flag says so.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "src/boot/efi-log.h"
#include "src/boot/part-discovery.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/crc32.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/memory.h"
#include "test/sim-cpu/stub-cpu.h"
#include "test/unit/builders/stub-gpt-builder.h"

static efi_status fuzz_crc32(std::span<const uint8_t> data, uint32_t* out_crc) {
  *out_crc = fake_crc32_of(data);
  return EFI_SUCCESS;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  fake_firmware fw;
  fake_memory memory;
  memory.install(fw);
  stub_binding scope{fw};
  stub_sim_cpu cpu;

  uint8_t flags = data[0];
  std::vector<uint8_t> block;
  std::vector<uint8_t> entries;
  if (flags & 8) {
    static const gpt_test_disk disk = gpt_disk_layout();
    block = gpt_header_block(disk, disk.primary);
    entries = gpt_entry_array(disk, disk.primary);
    for (size_t i = 1; i + 2 < size; i += 3) {
      size_t offset = size_t{data[i]} | size_t{data[i + 1]} << 8;
      if (offset < block.size())
        block[offset] = data[i + 2];
      else if (offset - block.size() < entries.size())
        entries[offset - block.size()] = data[i + 2];
    }
  } else {
    size_t header_bytes = size - 1 < GPT_HEADER_BLOCK_SIZE ? size - 1 : GPT_HEADER_BLOCK_SIZE;
    // Exactly as long as the input gives, so a read past it is caught.
    block.assign(data + 1, data + 1 + header_bytes);
    entries.assign(data + 1 + header_bytes, data + size);
  }
  if ((flags & 1) && block.size() >= GPT_HEADER_SIZE_MIN) {
    uint32_t header_size = 0;
    std::memcpy(&header_size, block.data() + GPT_HEADER_HEADER_SIZE, 4);
    if (header_size <= block.size()) {
      std::memset(block.data() + GPT_HEADER_HEADER_CRC32, 0, 4);
      uint32_t crc = fake_crc32_of(std::span<const uint8_t>(block).first(header_size));
      std::memcpy(block.data() + GPT_HEADER_HEADER_CRC32, &crc, 4);
    }
  }

  uint64_t lba = 0;
  if (block.size() >= GPT_HEADER_MY_LBA + 8)
    std::memcpy(&lba, block.data() + GPT_HEADER_MY_LBA, 8);
  uint32_t block_size = 512u << (flags >> 1 & 3);
  gpt_header h{};
  if (gpt_header_check(block, lba, block_size, UINT64_MAX, fuzz_crc32, &h) != EFI_SUCCESS)
    return 0;
  if (h.entry_array_size() > GPT_ENTRY_ARRAY_SIZE_MAX || h.size_of_partition_entry > GPT_ENTRY_SIZE_MAX)
    __builtin_trap();  // a checked header names a bounded array

  size_t number = 0;
  gpt_entry e{};
  if (gpt_find_partition(h, entries, GPT_ESP_GUID, UINT64_MAX, &number, &e) == EFI_SUCCESS) {
    if (number < 1 || number > h.number_of_partition_entries || e.ending_lba < e.starting_lba)
      __builtin_trap();
    std::array<char16_t, PARTITION_UUID_TEXT_LENGTH + 1> text{};
    partition_uuid_format(std::span<const uint8_t, 16>(e.unique_guid), text);
  }
  if (memory.live_pool() != 0)
    __builtin_trap();
  return 0;
}
