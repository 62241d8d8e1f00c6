#pragma once
// The generic device-path node header; node kinds are added with the code that walks them.

#include "platform/efi/types.h"

struct efi_device_path_protocol {
  uint8_t Type;
  uint8_t SubType;
  uint8_t Length[2];
};
static_assert(sizeof(efi_device_path_protocol) == 4);

inline constexpr efi_guid EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Node types and the subtypes the stub reads or writes.
constexpr uint8_t HARDWARE_DEVICE_PATH = 0x01;
constexpr uint8_t ACPI_DEVICE_PATH = 0x02;
constexpr uint8_t MESSAGING_DEVICE_PATH = 0x03;
constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;

constexpr uint8_t HW_PCI_DP = 0x01;
constexpr uint8_t HW_MEMMAP_DP = 0x03;
constexpr uint8_t HW_VENDOR_DP = 0x04;
constexpr uint8_t ACPI_DP = 0x01;
constexpr uint8_t MSG_UART_DP = 14;
constexpr uint8_t MSG_VENDOR_DP = 10;
constexpr uint8_t MSG_URI_DP = 24;
constexpr uint8_t MEDIA_HARDDRIVE_DP = 0x01;
constexpr uint8_t MEDIA_CDROM_DP = 0x02;
constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;
constexpr uint8_t END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// Length is little-endian and nodes are packed without alignment, hence the byte pair.
constexpr uint16_t efi_device_path_node_length(const efi_device_path_protocol& node) {
  return static_cast<uint16_t>(node.Length[0] | (node.Length[1] << 8));
}

// The end-of-path node: 7f ff 04 00.
inline constexpr efi_device_path_protocol EFI_END_DEVICE_PATH = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(efi_device_path_protocol), 0}};

// An ACPI device node (type 2, subtype 1): the device's _HID in EISA encoding and its _UID.
// Nodes lie at any byte alignment, so read it with a copy.
struct efi_acpi_hid_device_path {
  efi_device_path_protocol Header;
  uint32_t HID;
  uint32_t UID;
};
static_assert(sizeof(efi_acpi_hid_device_path) == 12);
static_assert(offsetof(efi_acpi_hid_device_path, HID) == 4);

// EISA ids pack three letters in 5 bits each and the product number into the upper half.
constexpr uint32_t efi_eisa_pnp_id(uint16_t product) {
  return 0x41d0u | (uint32_t{product} << 16);
}
// A 16550-compatible UART.
constexpr uint32_t EISA_PNP0501 = efi_eisa_pnp_id(0x0501);
static_assert(EISA_PNP0501 == 0x050141d0);

// A memory-mapped device node (type 1, subtype 3): a range of memory of one type, its end
// address inclusive.
struct efi_memory_mapped_device_path {
  efi_device_path_protocol Header;
  uint32_t MemoryType;
  uint64_t StartingAddress;
  uint64_t EndingAddress;
};
static_assert(sizeof(efi_memory_mapped_device_path) == 24);
static_assert(offsetof(efi_memory_mapped_device_path, StartingAddress) == 8);

// A hard-drive media node (type 4, subtype 1): one partition of the disk the path leads to.
// 42 bytes with no padding, so it is packed; nodes lie at any alignment: read it with a copy.
constexpr uint8_t MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
constexpr uint8_t SIGNATURE_TYPE_GUID = 0x02;
struct __attribute__((packed)) efi_hard_drive_device_path {
  efi_device_path_protocol Header;
  uint32_t PartitionNumber;
  uint64_t PartitionStart;
  uint64_t PartitionSize;
  uint8_t Signature[16];
  uint8_t MBRType;
  uint8_t SignatureType;
};
static_assert(sizeof(efi_hard_drive_device_path) == 42);
static_assert(offsetof(efi_hard_drive_device_path, PartitionStart) == 8);
static_assert(offsetof(efi_hard_drive_device_path, Signature) == 24);
static_assert(offsetof(efi_hard_drive_device_path, SignatureType) == 41);

// A CD-ROM media node (type 4, subtype 2): an El Torito boot image; PartitionStart counts the
// medium's blocks.
struct __attribute__((packed)) efi_cdrom_device_path {
  efi_device_path_protocol Header;
  uint32_t BootEntry;
  uint64_t PartitionStart;
  uint64_t PartitionSize;
};
static_assert(sizeof(efi_cdrom_device_path) == 24);
static_assert(offsetof(efi_cdrom_device_path, PartitionStart) == 8);
