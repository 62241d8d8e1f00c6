#pragma once
// An in-memory simple file system on a handle of its own: files by path, the calls made on them
// recorded, open handles counted, and failures, short reads and false sizes on request.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/status.h"
#include "test/fake-firmware/handles.h"

struct fake_kernel_file_system {
  explicit fake_kernel_file_system(fake_kernel_handles& handles);
  fake_kernel_file_system(const fake_kernel_file_system&) = delete;
  fake_kernel_file_system& operator=(const fake_kernel_file_system&) = delete;
  ~fake_kernel_file_system();

  // Paths as Open sees them after one leading '\' is dropped: "dir\name".
  std::map<std::u16string, std::vector<uint8_t>> files;
  // FileSize that GetInfo reports instead of the real one.
  std::map<std::u16string, uint64_t> reported_size;

  efi_status open_volume_status = EFI_SUCCESS;
  efi_status get_info_status = EFI_SUCCESS;
  efi_status read_status = EFI_SUCCESS;
  size_t max_read = SIZE_MAX;  // a Read gives at most this many bytes
  bool reads_stall = false;    // every Read gives 0 bytes with success

  std::vector<std::u16string> opened;  // every name Open was asked for
  std::vector<size_t> read_requests;   // the room of every Read call
  int volumes_opened = 0;
  int open_handles = 0;  // volumes and files not yet closed

  efi_handle handle = nullptr;

  struct file_object {
    efi_file_protocol proto;  // first: the protocol pointer is the object's address
    fake_kernel_file_system* fake;
    std::u16string path;  // empty for the volume's root
    uint64_t position;
    bool open;
  };

 private:
  struct wrapper {
    efi_simple_file_system_protocol proto;
    fake_kernel_file_system* fake;
  };
  wrapper wrapper_{};
  std::vector<std::unique_ptr<file_object>> objects_;
  file_object* new_object(std::u16string path);

  static efi_status EFIAPI open_volume(efi_simple_file_system_protocol* self, efi_file_protocol** root);
  static efi_status EFIAPI open(efi_file_protocol* self, efi_file_protocol** new_handle, const char16_t* name,
                                uint64_t mode, uint64_t attributes);
  static efi_status EFIAPI close(efi_file_protocol* self);
  static efi_status EFIAPI read(efi_file_protocol* self, size_t* size, void* buffer);
  static efi_status EFIAPI get_info(efi_file_protocol* self, const efi_guid* type, size_t* size, void* buffer);
};
