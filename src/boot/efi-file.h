#pragma once
// Files and directories on the volumes the stub reads: opening a volume, reading a whole file,
// listing a directory, reading a file named by a device path, and the image's companion
// directory ("<image path>.extra.d").

#include <cstddef>
#include <cstdint>

#include "platform/efi/device-path.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/status.h"
#include "src/boot/util.h"

// Files above this size are refused.
constexpr uint64_t FILE_READ_MAX_SIZE = uint64_t{1} << 34;
// The largest single Read handed to the firmware.
constexpr size_t FILE_READ_CHUNK_SIZE = 0x100000;
// The first GetInfo/Read buffer: the fixed record part and 256 name units.
constexpr size_t FILE_INFO_INITIAL_SIZE = offsetof(efi_file_info, FileName) + 256 * sizeof(char16_t);

struct file_close {
  void operator()(efi_file_protocol* f) const { f->Close(f); }
};
using file_owner = unique_owner<efi_file_protocol*, file_close>;

// The open root directory of the device's simple file system, in *out_root on success.
efi_status open_volume_root(efi_handle device, file_owner* out_root);

// The information record of an open file, in *out_info on success. Its FileName is
// NUL-terminated within the record. EFI_VOLUME_CORRUPTED for a record shorter than its fixed part.
efi_status get_file_info(efi_file_protocol* handle, pool_ptr<efi_file_info>* out_info);

// Reads an open file from its current position into buffer, in chunks, until room bytes are
// read or the file ends; *out_done is the count read (also on failure). A Read that claims more
// bytes than it was asked for stops the read with EFI_DEVICE_ERROR and sets *out_overcounted:
// such a count cannot be trusted. Firmware failures are returned as they are.
efi_status file_read_into(efi_file_protocol* file, void* buffer, size_t room, size_t* out_done, bool* out_overcounted);

// Reads the whole file `name` below `dir` into a new allocation, *out_content on success, followed by
// two or three zero bytes (not counted in *out_size) so it can be used as 8-bit or UTF-16
// text at once. *out_size is what was read, which is less than the reported size when the
// file ends early. EFI_BAD_BUFFER_SIZE above FILE_READ_MAX_SIZE, EFI_OUT_OF_RESOURCES when
// the buffer cannot be had; firmware failures are returned as they are.
efi_status file_read(efi_file_protocol* dir, const char16_t* name, pool_ptr<char>* out_content, size_t* out_size);
// As file_read, with EFI_BAD_BUFFER_SIZE, before anything is read, for a file above max_size.
efi_status file_read_bounded(efi_file_protocol* dir, const char16_t* name, uint64_t max_size,
                             pool_ptr<char>* out_content, size_t* out_size);

// Reads the whole file a device path names (a volume's path followed by file-path nodes), as
// file_read does. EFI_NOT_FOUND when no volume lies on the path or the path names no file;
// the statuses of device_path_to_str for a malformed rest of the path.
efi_status load_file_from_simple_filesystem(const efi_device_path_protocol* device_path, pool_ptr<char>* out_content,
                                            size_t* out_size);
// As load_file_from_simple_filesystem, with the bound of file_read_bounded.
efi_status load_file_from_simple_filesystem_bounded(const efi_device_path_protocol* device_path, uint64_t max_size,
                                                    pool_ptr<char>* out_content, size_t* out_size);

// Opens the directory `path` below `root`, in *out_dir on success; EFI_LOAD_ERROR when it is a
// file.
efi_status open_directory(efi_file_protocol* root, const char16_t* path, file_owner* out_dir);

// Reads the next entry of `dir` into *entry, a buffer of *entry_size bytes that this routine
// allocates (when *entry holds nothing) and grows. At the end of the directory it frees the
// buffer and sets *entry_size to 0. On a failure the buffer (possibly none) stays in *entry.
// Entries "." and ".." and sub-directories come back like files.
efi_status readdir(efi_file_protocol* dir, pool_ptr<efi_file_info>* entry, size_t* entry_size);

// In place: forward slashes become backslashes, runs of backslashes shrink to one.
void convert_efi_path(char16_t* path);

// The companion directory of an image whose loaded-image FilePath is `file_path`: its text with
// any boot counter ("+3-1", "+5") taken off the file name and ".extra.d" appended. Holds nothing
// unless the path is only media file-path nodes.
pool_ptr<char16_t> image_extra_directory(const efi_device_path_protocol* file_path);
