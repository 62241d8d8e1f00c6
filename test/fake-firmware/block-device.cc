/*
 * Serves reads from a byte vector through Block I/O and Disk I/O, and refuses writes as
 * write-protected. Each protocol sits first in a wrapper that also holds the device, so a service
 * gets from its protocol pointer to the shared image. Partitions own a Block I/O wrapper and a
 * medium but no data: their reads are shifted to their first block on the disk. A device must be
 * installed before partitions are added, because they reuse the path and handle database stored
 * then.
 */
#include "test/fake-firmware/block-device.h"

#include <algorithm>
#include <cstring>

namespace {

// ConnectController receives only a handle, so the devices are listed here for it to search.
// Constructor and destructor keep the list to living devices.
std::list<fake_block_device*> devices;

// Appends the value with its lowest byte first, as device paths store integers: 0x0102 with width
// 4 gives 02 01 00 00.
void put(std::vector<uint8_t>& bytes, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++)
    bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

efi_status EFIAPI fake_read_disk(efi_disk_io_protocol* self, uint32_t media_id, uint64_t offset, size_t size,
                                 void* buffer) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* device = reinterpret_cast<fake_block_device::disk_io_wrapper*>(self)->device;
  // Recorded before any check, so rejected and failing reads show up in the list as well.
  device->reads.emplace_back(offset, size);
  if (!buffer && size != 0)
    return EFI_INVALID_PARAMETER;
  if (media_id != device->media.MediaId)
    return EFI_MEDIA_CHANGED;
  if (!device->media.MediaPresent)
    return EFI_NO_MEDIA;
  // Comparing size with what is left after offset avoids the sum offset + size, which could wrap
  // for huge values and slip past the check.
  if (offset > device->image.size() || size > device->image.size() - offset)
    return EFI_INVALID_PARAMETER;
  // Both ranges are half-open and the read fails if they overlap. A read of 512 bytes at 512
  // covers up to 1023, so it fails with read_fail_from = 1000 and a larger read_fail_to, but not
  // with read_fail_from = 1024.
  if (size != 0 && offset < device->read_fail_to && offset + size > device->read_fail_from)
    return device->read_fail_status;
  std::memcpy(buffer, device->image.data() + offset, size);
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_write_disk(efi_disk_io_protocol*, uint32_t, uint64_t, size_t, const void*) {
  FAKE_PROTOCOL_CALL(fake_status);
  return EFI_WRITE_PROTECTED;
}

efi_status EFIAPI fake_read_blocks(efi_block_io_protocol* self, uint32_t media_id, uint64_t lba, size_t size,
                                   void* buffer) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* wrapper = reinterpret_cast<fake_block_device::block_io_wrapper*>(self);
  const efi_block_io_media& media = *self->Media;
  if (media_id != media.MediaId)
    return EFI_MEDIA_CHANGED;
  if (!buffer || size % media.BlockSize != 0 || lba > media.LastBlock)
    return EFI_INVALID_PARAMETER;
  // A partition's blocks are the disk's from its first one on.
  uint64_t first = 0;
  // The wrapper's address tells which partition is being read. The whole disk's wrapper matches
  // none, which leaves first at 0.
  for (const auto& p : wrapper->device->partitions)
    if (&p.block_io == wrapper)
      first = p.first_lba;
  // For a partition starting at block 34 with 512-byte blocks, its block 2 is disk block 36, at
  // byte 18432.
  uint64_t offset = (first + lba) * media.BlockSize;
  const std::vector<uint8_t>& image = wrapper->device->image;
  if (offset > image.size() || size > image.size() - offset)
    return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, image.data() + offset, size);
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_write_blocks(efi_block_io_protocol*, uint32_t, uint64_t, size_t, const void*) {
  FAKE_PROTOCOL_CALL(fake_status);
  return EFI_WRITE_PROTECTED;
}

efi_status EFIAPI fake_reset(efi_block_io_protocol*, bool) {
  return EFI_SUCCESS;
}
efi_status EFIAPI fake_flush_blocks(efi_block_io_protocol*) {
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_connect_controller(efi_handle controller, efi_handle*, efi_device_path_protocol*, bool) {
  // Only whole-disk handles are compared, so connecting a partition's handle answers
  // EFI_NOT_FOUND.
  for (fake_block_device* device : devices)
    if (device->handle() == controller) {
      device->connects++;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

void fill_block_io(fake_block_device::block_io_wrapper& wrapper, fake_block_device* device, efi_block_io_media* media) {
  wrapper.device = device;
  wrapper.proto.Revision = 0x00020001;
  wrapper.proto.Media = media;
  wrapper.proto.Reset = fake_reset;
  wrapper.proto.ReadBlocks = fake_read_blocks;
  wrapper.proto.WriteBlocks = fake_write_blocks;
  wrapper.proto.FlushBlocks = fake_flush_blocks;
}

}  // namespace

std::vector<uint8_t> fake_hard_drive_node_data(uint32_t number, uint64_t start_lba, uint64_t size_lba,
                                               const std::array<uint8_t, 16>& guid) {
  std::vector<uint8_t> data;
  put(data, number, 4);
  put(data, start_lba, 8);
  put(data, size_lba, 8);
  data.insert(data.end(), guid.begin(), guid.end());
  data.push_back(MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  data.push_back(SIGNATURE_TYPE_GUID);
  return data;
}

fake_block_device::fake_block_device(std::vector<uint8_t> disk_image, uint32_t block_size)
    : image(std::move(disk_image)) {
  static_assert(offsetof(block_io_wrapper, proto) == 0 && offsetof(disk_io_wrapper, proto) == 0);
  media.MediaId = 7;
  media.MediaPresent = 1;
  media.BlockSize = block_size;
  // LastBlock is an index, not a count: 1 MiB in 512-byte blocks gives 2047. The image must hold
  // at least one full block, since zero blocks minus one would wrap around.
  media.LastBlock = image.size() / block_size - 1;
  fill_block_io(block_io, this, &media);
  disk_io.device = this;
  disk_io.proto.Revision = 0x00010000;
  disk_io.proto.ReadDisk = fake_read_disk;
  disk_io.proto.WriteDisk = fake_write_disk;
  devices.push_back(this);
}

fake_block_device::~fake_block_device() {
  devices.remove(this);
}

void fake_block_device::install(fake_firmware& fw, const std::vector<uint8_t>& device_path) {
  path_ = device_path;
  handles_ = &fw.handle_database();
  handles_->add(handle(), EFI_BLOCK_IO_PROTOCOL_GUID, &block_io.proto);
  // The flag is read only here, so it has to be set before install().
  if (with_disk_io)
    handles_->add(handle(), EFI_DISK_IO_PROTOCOL_GUID, &disk_io.proto);
  handles_->add_device_path(handle(), device_path);
  fw.boot_services.ConnectController = fake_connect_controller;
}

efi_handle fake_block_device::add_partition(uint32_t number, uint64_t start_lba, uint64_t end_lba,
                                            const std::array<uint8_t, 16>& guid) {
  // Protocol and handle pointers into this element are given out below. A std::list keeps elements
  // in place, so adding further partitions does not invalidate them.
  partition& p = partitions.emplace_back();
  p.first_lba = start_lba;
  p.media = media;
  p.media.LogicalPartition = 1;
  // end_lba is inclusive: blocks 34 to 133 give a LastBlock of 99, and the node below gets a size
  // of 100.
  p.media.LastBlock = end_lba - start_lba;
  fill_block_io(p.block_io, this, &p.media);
  // The disk's path without its end node, then the partition's node and an end node.
  std::vector<uint8_t> path(path_.begin(), path_.end() - 4);
  std::vector<uint8_t> data = fake_hard_drive_node_data(number, start_lba, end_lba - start_lba + 1, guid);
  // The node length 42 is its 4-byte header plus the 38 bytes of data built above (4 + 8 + 8 + 16
  // + 1 + 1).
  path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 42, 0});
  path.insert(path.end(), data.begin(), data.end());
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  handles_->add(&p.handle_tag, EFI_BLOCK_IO_PROTOCOL_GUID, &p.block_io.proto);
  handles_->add_device_path(&p.handle_tag, path);
  return &p.handle_tag;
}
