#pragma once
// An in-memory simple file system: a tree of directories and files behind OpenVolume, with the
// file protocol's Open, Close, Read (of files in chunks, of directories as file information
// records), GetInfo (of files and of the volume) and positions. Read-only unless a test makes it
// writable: then Open creates files and directories, Write and Flush work, and what was flushed
// is kept apart from what was only written. Faults are set per node; every handle handed out is
// counted, so a test can prove that each one was closed.

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/efi/protocol/simple-file-system.h"
#include "test/fake-firmware/handles.h"

struct fake_fs_node {
  std::u16string name;
  bool directory = false;
  std::vector<uint8_t> content;
  std::list<fake_fs_node> children;  // a directory's entries, in listing order
  fake_fs_node* parent = nullptr;

  // Faults.
  std::optional<uint64_t> reported_size;  // the FileSize GetInfo claims, when it differs from the content
  // Files: the Read that would hand out the byte at this offset copies the bytes before it, then
  // fails. Directories: the Read of the entry with this index fails.
  uint64_t read_fail_at = UINT64_MAX;
  efi_status read_fail_status = EFI_DEVICE_ERROR;
  size_t read_over_report = 0;            // a file Read claims this many bytes more than it handed out
  efi_status info_status = EFI_SUCCESS;   // GetInfo fails with this instead of answering
  efi_status open_status = EFI_SUCCESS;   // opening this node fails with this
  bool read_only = false;                 // the read-only attribute: opening it for writing is refused
  size_t write_limit = SIZE_MAX;          // the most bytes one Write takes (short writes)
  efi_status write_status = EFI_SUCCESS;  // every Write fails with this instead
  efi_status flush_status = EFI_SUCCESS;  // every Flush fails with this instead

  // Writable volumes: the content as it was at the last Flush, and the number of Flush calls.
  std::vector<uint8_t> flushed;
  size_t flushes = 0;
};

struct fake_file_system {
  efi_simple_file_system_protocol proto{};  // first: the protocol pointer is the wrapper's address
  fake_fs_node root;
  efi_status open_volume_status = EFI_SUCCESS;
  size_t read_limit = SIZE_MAX;                 // the most bytes one file Read hands out (short reads)
  bool dot_entries = true;                      // sub-directories list "." and ".." first, as FAT does
  bool writable = false;                        // otherwise every write and create answers EFI_WRITE_PROTECTED
  bool volume_read_only = false;                // what the volume's information record says
  efi_status volume_info_status = EFI_SUCCESS;  // GetInfo of the volume record fails with this

  // Accounting.
  size_t opens = 0;  // handles handed out, volume roots included
  size_t reads = 0;
  size_t largest_read_request = 0;
  size_t info_calls = 0;
  size_t volumes_opened = 0;
  std::vector<std::u16string> opened;  // every name Open was asked for, as given
  std::vector<size_t> read_requests;   // the room of every Read call

  struct open_file {
    efi_file_protocol proto;  // first: the handle is the open file's address
    fake_file_system* fs;
    fake_fs_node* node;
    uint64_t position;  // byte offset in a file, entry index in a directory
    uint64_t mode;      // the open mode asked for
  };
  std::list<open_file> open_files;

  fake_file_system();
  fake_file_system(const fake_file_system&) = delete;
  fake_file_system& operator=(const fake_file_system&) = delete;

  // Installs the protocol on `device`.
  void install(fake_handles& handles, efi_handle device);
  // The same on a handle of its own in the handle database installed in fw.
  void install(fake_firmware& fw) { install(fw.handle_database(), this); }
  // The handle it was installed on.
  efi_handle handle = nullptr;

  // Paths are backslash-separated below the root; missing directories are created.
  fake_fs_node& add_file(std::u16string_view path, std::string_view content);
  fake_fs_node& add_file(std::u16string_view path, std::vector<uint8_t> content);
  fake_fs_node& add_directory(std::u16string_view path);
  // The node at a backslash-separated path below the root; null when there is none.
  fake_fs_node* find(std::u16string_view path);

  size_t live_handles() const { return open_files.size(); }
};

// Names compare as FAT does, folding 'A'-'Z'.
bool fake_fs_name_equal(std::u16string_view a, std::u16string_view b);
