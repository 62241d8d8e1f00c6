#pragma once
// A disk in memory: Block I/O and Disk I/O over an image, on a handle with a device path, and
// partitions as handles of their own (the disk's path with a hard-drive node, Block I/O of a
// logical partition). ConnectController is counted per handle. Reads can be made to fail over
// a byte range; every Disk I/O read is recorded.

#include <array>
#include <cstdint>
#include <list>
#include <utility>
#include <vector>

#include "platform/efi/protocol/block-io.h"
#include "platform/efi/protocol/disk-io.h"
#include "test/fake-firmware/handles.h"

struct fake_block_device {
  struct block_io_wrapper {
    efi_block_io_protocol proto;  // first: the protocol pointer is the wrapper's address
    fake_block_device* device;
  };
  struct disk_io_wrapper {
    efi_disk_io_protocol proto;  // first
    fake_block_device* device;
  };
  struct partition {
    uint64_t first_lba;  // on the disk
    efi_block_io_media media;
    block_io_wrapper block_io;
    uint8_t handle_tag;  // the handle is its address
  };

  std::vector<uint8_t> image;
  efi_block_io_media media{};
  block_io_wrapper block_io{};
  disk_io_wrapper disk_io{};
  std::list<partition> partitions;
  bool with_disk_io = true;  // install() puts Disk I/O on the disk's handle

  // A Disk I/O read that touches a byte in [read_fail_from, read_fail_to) answers this status.
  uint64_t read_fail_from = UINT64_MAX;
  uint64_t read_fail_to = UINT64_MAX;
  efi_status read_fail_status = EFI_DEVICE_ERROR;
  std::vector<std::pair<uint64_t, size_t>> reads;  // (offset, size) of each Disk I/O read
  size_t connects = 0;                             // ConnectController calls for the disk's handle

  // A present whole-disk medium of image.size() / block_size blocks.
  fake_block_device(std::vector<uint8_t> image, uint32_t block_size);
  fake_block_device(const fake_block_device&) = delete;
  fake_block_device& operator=(const fake_block_device&) = delete;
  ~fake_block_device();

  efi_handle handle() { return &handle_tag_; }
  // Puts Block I/O, Disk I/O (when with_disk_io) and a copy of `device_path` on the disk's
  // handle in the handle database installed in fw, and installs ConnectController.
  void install(fake_firmware& fw, const std::vector<uint8_t>& device_path);
  // After install: a partition handle, the disk's path with a hard-drive node for {number,
  // start, end, guid}.
  efi_handle add_partition(uint32_t number, uint64_t start_lba, uint64_t end_lba, const std::array<uint8_t, 16>& guid);

 private:
  uint8_t handle_tag_ = 0;
  std::vector<uint8_t> path_;
  fake_handles* handles_ = nullptr;
};

// The data of a hard-drive node of a GPT partition (the 38 bytes after its header).
std::vector<uint8_t> fake_hard_drive_node_data(uint32_t number, uint64_t start_lba, uint64_t size_lba,
                                               const std::array<uint8_t, 16>& guid);
