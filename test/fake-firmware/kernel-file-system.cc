/*
 * Serves files from a map through the volume and file protocols, with statuses, read limits and
 * sizes a test can override. OpenVolume yields a root object with an empty path, Open on an object
 * yields another one for a file, and Read and GetInfo look the contents up by that object's path
 * at the time of the call. Each object points back to the file system, which counts and logs the
 * calls, so the file system has to outlive the pointers it gives out.
 */
#include "test/fake-firmware/kernel-file-system.h"

#include <algorithm>
#include <cstring>

fake_kernel_file_system::fake_kernel_file_system(fake_kernel_handles& handles) {
  wrapper_.proto.Revision = 0x10000;
  wrapper_.proto.OpenVolume = open_volume;
  wrapper_.fake = this;
  handle = handles.add(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &wrapper_.proto);
}

fake_kernel_file_system::~fake_kernel_file_system() = default;

// The returned pointer is owned by objects_. Closing an object only clears its flag, so a later
// call on it still finds valid memory and is refused. Holding objects by unique_ptr keeps their
// addresses fixed when the vector grows.
fake_kernel_file_system::file_object* fake_kernel_file_system::new_object(std::u16string path) {
  auto object = std::make_unique<file_object>();
  object->proto.Revision = 0x10000;
  object->proto.Open = open;
  object->proto.Close = close;
  object->proto.Read = read;
  object->proto.GetInfo = get_info;
  object->fake = this;
  object->path = std::move(path);
  object->position = 0;
  object->open = true;
  open_handles++;
  objects_.push_back(std::move(object));
  return objects_.back().get();
}

efi_status EFIAPI fake_kernel_file_system::open_volume(efi_simple_file_system_protocol* self,
                                                       efi_file_protocol** root) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_kernel_file_system& f = *reinterpret_cast<wrapper*>(self)->fake;
  if (f.open_volume_status != EFI_SUCCESS)
    return f.open_volume_status;
  // Counts successful calls and never goes down; the root made next also raises open_handles until
  // it is closed.
  f.volumes_opened++;
  *root = &f.new_object(u"")->proto;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_kernel_file_system::open(efi_file_protocol* self, efi_file_protocol** new_handle,
                                                const char16_t* name, uint64_t mode, uint64_t) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* o = reinterpret_cast<file_object*>(self);
  fake_kernel_file_system& f = *o->fake;
  if (!o->open || !name || !new_handle)
    return EFI_INVALID_PARAMETER;
  std::u16string path(name);
  // Logged as asked, leading backslash included, and before the checks below, so refused and
  // missing names are listed too.
  f.opened.push_back(path);
  if (mode != EFI_FILE_MODE_READ)
    return EFI_WRITE_PROTECTED;
  // The lookup starts at the volume's root whichever object Open is called on: "\dir\name" and
  // "dir\name" reach the same file.
  if (!path.empty() && path[0] == u'\\')
    path.erase(0, 1);
  if (!f.files.count(path))
    return EFI_NOT_FOUND;
  *new_handle = &f.new_object(path)->proto;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_kernel_file_system::close(efi_file_protocol* self) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* o = reinterpret_cast<file_object*>(self);
  if (!o->open)
    return EFI_INVALID_PARAMETER;
  o->open = false;
  o->fake->open_handles--;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_kernel_file_system::read(efi_file_protocol* self, size_t* size, void* buffer) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* o = reinterpret_cast<file_object*>(self);
  fake_kernel_file_system& f = *o->fake;
  // An empty path marks the root, which can't be read: directory listing is not modelled.
  if (!o->open || !size || o->path.empty())
    return EFI_INVALID_PARAMETER;
  // Logged before the set failure is returned, so failing reads count as requests.
  f.read_requests.push_back(*size);
  if (f.read_status != EFI_SUCCESS)
    return f.read_status;
  const std::vector<uint8_t>& data = f.files.at(o->path);
  uint64_t left = o->position < data.size() ? data.size() - o->position : 0;
  // A 10-byte file with max_read 4, read with room for 100, gives 4, 4, 2 and then 0 bytes, each
  // with success.
  size_t n = f.reads_stall ? 0 : static_cast<size_t>(std::min<uint64_t>({*size, left, f.max_read}));
  std::memcpy(buffer, data.data() + o->position, n);
  o->position += n;
  *size = n;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_kernel_file_system::get_info(efi_file_protocol* self, const efi_guid* type, size_t* size,
                                                    void* buffer) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* o = reinterpret_cast<file_object*>(self);
  fake_kernel_file_system& f = *o->fake;
  if (!o->open || !type || !size || !efi_guid_equal(*type, EFI_FILE_INFO_ID))
    return EFI_UNSUPPORTED;
  if (f.get_info_status != EFI_SUCCESS)
    return f.get_info_status;
  // The name's terminating null is counted: "a.txt" takes 6 units, so 12 bytes on top of the
  // structure.
  size_t name_units = o->path.size() + 1;
  size_t needed = sizeof(efi_file_info) + name_units * sizeof(char16_t);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* info = static_cast<efi_file_info*>(buffer);
  std::memset(info, 0, needed);
  info->Size = needed;
  auto reported = f.reported_size.find(o->path);
  // An override changes only what is reported here; Read still goes by the real bytes, so the two
  // can be made to disagree.
  info->FileSize = reported != f.reported_size.end() ? reported->second : f.files.at(o->path).size();
  info->PhysicalSize = info->FileSize;
  std::memcpy(info->FileName, o->path.c_str(), name_units * sizeof(char16_t));
  *size = needed;
  return EFI_SUCCESS;
}
