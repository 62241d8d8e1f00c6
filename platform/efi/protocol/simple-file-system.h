#pragma once
// Volumes, files and directories: the simple file system protocol, the file protocol it opens,
// and the file information record.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid EFI_FILE_SYSTEM_INFO_ID = {
    0x09576e93, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

constexpr uint64_t EFI_FILE_MODE_READ = 0x0000000000000001;
constexpr uint64_t EFI_FILE_MODE_WRITE = 0x0000000000000002;
constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000;

constexpr uint64_t EFI_FILE_READ_ONLY = 0x01;
constexpr uint64_t EFI_FILE_HIDDEN = 0x02;
constexpr uint64_t EFI_FILE_SYSTEM = 0x04;
constexpr uint64_t EFI_FILE_RESERVED = 0x08;
constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;
constexpr uint64_t EFI_FILE_ARCHIVE = 0x20;

struct efi_file_io_token {
  efi_event Event;
  efi_status Status;
  size_t BufferSize;
  void* Buffer;
};

struct efi_file_protocol {
  uint64_t Revision;
  efi_status(EFIAPI* Open)(efi_file_protocol* self, efi_file_protocol** new_handle, const char16_t* file_name,
                           uint64_t open_mode, uint64_t attributes);
  efi_status(EFIAPI* Close)(efi_file_protocol* self);
  efi_status(EFIAPI* Delete)(efi_file_protocol* self);
  // buffer_size: in, the room in buffer; out, the bytes read (or, with EFI_BUFFER_TOO_SMALL from a
  // directory, the size the next entry needs).
  efi_status(EFIAPI* Read)(efi_file_protocol* self, size_t* buffer_size, void* buffer);
  efi_status(EFIAPI* Write)(efi_file_protocol* self, size_t* buffer_size, const void* buffer);
  efi_status(EFIAPI* GetPosition)(efi_file_protocol* self, uint64_t* position);
  efi_status(EFIAPI* SetPosition)(efi_file_protocol* self, uint64_t position);
  efi_status(EFIAPI* GetInfo)(efi_file_protocol* self, const efi_guid* information_type, size_t* buffer_size,
                              void* buffer);
  efi_status(EFIAPI* SetInfo)(efi_file_protocol* self, const efi_guid* information_type, size_t buffer_size,
                              const void* buffer);
  efi_status(EFIAPI* Flush)(efi_file_protocol* self);
  // Revision 2 and later.
  efi_status(EFIAPI* OpenEx)(efi_file_protocol* self, efi_file_protocol** new_handle, const char16_t* file_name,
                             uint64_t open_mode, uint64_t attributes, efi_file_io_token* token);
  efi_status(EFIAPI* ReadEx)(efi_file_protocol* self, efi_file_io_token* token);
  efi_status(EFIAPI* WriteEx)(efi_file_protocol* self, efi_file_io_token* token);
  efi_status(EFIAPI* FlushEx)(efi_file_protocol* self, efi_file_io_token* token);
};
static_assert(offsetof(efi_file_protocol, Open) == 0x08);
static_assert(offsetof(efi_file_protocol, Read) == 0x20);
static_assert(offsetof(efi_file_protocol, GetInfo) == 0x40);
static_assert(offsetof(efi_file_protocol, Flush) == 0x50);
static_assert(sizeof(efi_file_protocol) == 0x78);

struct efi_simple_file_system_protocol {
  uint64_t Revision;
  efi_status(EFIAPI* OpenVolume)(efi_simple_file_system_protocol* self, efi_file_protocol** root);
};
static_assert(sizeof(efi_simple_file_system_protocol) == 16);

// A variable-size record: FileName, NUL-terminated, follows the fixed part and Size counts both.
struct efi_file_info {
  uint64_t Size;
  uint64_t FileSize;
  uint64_t PhysicalSize;
  efi_time CreateTime;
  efi_time LastAccessTime;
  efi_time ModificationTime;
  uint64_t Attribute;
  char16_t FileName[];
};
static_assert(offsetof(efi_file_info, CreateTime) == 24);
static_assert(offsetof(efi_file_info, Attribute) == 72);
static_assert(offsetof(efi_file_info, FileName) == 80);
static_assert(sizeof(efi_file_info) == 80);

// The volume's information record, asked for with GetInfo on any open file of the volume: a
// fixed part, then the NUL-terminated VolumeLabel, with Size counting both.
struct efi_file_system_info {
  uint64_t Size;
  uint8_t ReadOnly;
  uint64_t VolumeSize;
  uint64_t FreeSpace;
  uint32_t BlockSize;
  char16_t VolumeLabel[];
};
static_assert(offsetof(efi_file_system_info, VolumeSize) == 16);
static_assert(offsetof(efi_file_system_info, BlockSize) == 32);
static_assert(offsetof(efi_file_system_info, VolumeLabel) == 36);
