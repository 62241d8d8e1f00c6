// Volumes, whole-file reads, directory listing and the image's companion directory.

#include "src/boot/efi-file.h"

#include <utility>

#include "platform/efi/boot-services.h"
#include "src/boot/device-path-util.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"

constexpr size_t FILE_INFO_FIXED_SIZE = offsetof(efi_file_info, FileName);

// File contents and firmware-reported record sizes are outside input: a size the pool cannot
// serve must fail the read, not halt the boot as xmalloc would.
static void* allocate_or_null(size_t size) {
  void* p = nullptr;
  if (BS->AllocatePool(EfiLoaderData, size, &p) != EFI_SUCCESS)
    return nullptr;
  return p;
}

// `written` is what the firmware says it put into a buffer of `room` bytes.
static efi_status file_info_check(efi_file_info* info, size_t written, size_t room) {
  size_t size = written < room ? written : room;
  if (size < FILE_INFO_FIXED_SIZE + sizeof(char16_t))
    return EFI_VOLUME_CORRUPTED;
  // Every caller reads FileName as a string: a record without its NUL must not send them past
  // its end.
  info->FileName[(size - FILE_INFO_FIXED_SIZE) / sizeof(char16_t) - 1] = 0;
  return EFI_SUCCESS;
}

efi_status open_volume_root(efi_handle device, file_owner* out_root) {
  stub_assert(out_root);
  efi_simple_file_system_protocol* volume = nullptr;
  efi_status s = BS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&volume));
  if (efi_status_is_error(s))
    return s;
  if (!volume)
    return EFI_UNSUPPORTED;
  efi_file_protocol* root = nullptr;
  s = volume->OpenVolume(volume, &root);
  if (efi_status_is_error(s))
    return s;
  out_root->reset(root);
  return EFI_SUCCESS;
}

efi_status get_file_info(efi_file_protocol* handle, pool_ptr<efi_file_info>* out_info) {
  stub_assert(handle);
  stub_assert(out_info);
  size_t room = FILE_INFO_INITIAL_SIZE;
  pool_ptr<efi_file_info> info{static_cast<efi_file_info*>(xmalloc(room))};
  size_t size = room;
  efi_status s = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info.get());
  if (s == EFI_BUFFER_TOO_SMALL) {
    info.reset();
    room = size;
    info.reset(static_cast<efi_file_info*>(allocate_or_null(room)));
    if (!info.get())
      return EFI_OUT_OF_RESOURCES;
    s = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info.get());
  }
  if (efi_status_is_error(s))
    return s;
  s = file_info_check(info.get(), size, room);
  if (s != EFI_SUCCESS)
    return s;
  *out_info = std::move(info);
  return EFI_SUCCESS;
}

// Opens name below dir for reading, with its information record; both owned by the caller.
static efi_status open_with_info(efi_file_protocol* dir, const char16_t* name, file_owner* out_file,
                                 pool_ptr<efi_file_info>* out_info) {
  efi_file_protocol* raw_file = nullptr;
  efi_status s = dir->Open(dir, &raw_file, name, EFI_FILE_MODE_READ, 0);
  if (efi_status_is_error(s))
    return s;
  file_owner file{raw_file};

  pool_ptr<efi_file_info> info;
  s = get_file_info(file.get(), &info);
  if (efi_status_is_error(s))
    return s;
  *out_file = std::move(file);
  *out_info = std::move(info);
  return EFI_SUCCESS;
}

efi_status file_read_into(efi_file_protocol* file, void* buffer, size_t room, size_t* out_done, bool* out_overcounted) {
  auto* into = static_cast<char*>(buffer);
  size_t done = 0;
  efi_status s = EFI_SUCCESS;
  *out_overcounted = false;
  while (done < room) {
    size_t asked = room - done < FILE_READ_CHUNK_SIZE ? room - done : FILE_READ_CHUNK_SIZE;
    size_t chunk = asked;
    s = file->Read(file, &chunk, into + done);
    if (efi_status_is_error(s))
      break;
    if (chunk == 0)
      break;  // the file ended before the caller expected: keep what is there
    if (chunk > asked) {
      *out_overcounted = true;
      s = EFI_DEVICE_ERROR;
      break;
    }
    done += chunk;
  }
  *out_done = done;
  return efi_status_is_error(s) ? s : EFI_SUCCESS;
}

efi_status file_read(efi_file_protocol* dir, const char16_t* name, pool_ptr<char>* out_content, size_t* out_size) {
  return file_read_bounded(dir, name, FILE_READ_MAX_SIZE, out_content, out_size);
}

efi_status file_read_bounded(efi_file_protocol* dir, const char16_t* name, uint64_t max_size,
                             pool_ptr<char>* out_content, size_t* out_size) {
  stub_assert(dir);
  stub_assert(name);
  stub_assert(out_content);
  stub_assert(out_size);

  file_owner file;
  pool_ptr<efi_file_info> info;
  efi_status s = open_with_info(dir, name, &file, &info);
  if (efi_status_is_error(s))
    return s;
  uint64_t expected = info.get()->FileSize;
  if (expected > FILE_READ_MAX_SIZE || expected > max_size)
    return EFI_BAD_BUFFER_SIZE;

  // Room for the zero bytes after the data: one to make the size even, two for a UTF-16 NUL.
  size_t buffer_size = static_cast<size_t>(expected) + (expected & 1) + 2;
  // Files may be credentials: whatever was read is wiped when the read fails part-way.
  secret_ptr<char> content{static_cast<char*>(allocate_or_null(buffer_size)), secret_free{buffer_size}};
  if (!content.get())
    return EFI_OUT_OF_RESOURCES;

  size_t done = 0;
  bool overcounted = false;
  s = file_read_into(file.get(), content.get(), static_cast<size_t>(expected), &done, &overcounted);
  stub_assert_text(!overcounted, "chunk <= remaining");
  if (efi_status_is_error(s))
    return s;

  // The zeros follow the bytes actually read, so a short file is terminated as text too.
  memset_internal(content.get() + done, 0, done % 2 == 1 ? 3 : 2);
  // Read whole, the contents go to the caller, who decides what needs a wipe.
  out_content->reset(content.release());
  *out_size = done;
  return EFI_SUCCESS;
}

efi_status load_file_from_simple_filesystem(const efi_device_path_protocol* device_path, pool_ptr<char>* out_content,
                                            size_t* out_size) {
  return load_file_from_simple_filesystem_bounded(device_path, FILE_READ_MAX_SIZE, out_content, out_size);
}

efi_status load_file_from_simple_filesystem_bounded(const efi_device_path_protocol* device_path, uint64_t max_size,
                                                    pool_ptr<char>* out_content, size_t* out_size) {
  stub_assert(device_path);
  stub_assert(out_content);
  stub_assert(out_size);

  // LocateDevicePath moves the pointer past the volume's nodes; the firmware does not write
  // through it.
  auto rest = const_cast<efi_device_path_protocol*>(device_path);
  efi_handle device = nullptr;
  efi_status s = BS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &device);
  if (efi_status_is_error(s))
    return s;
  if (!rest)
    return EFI_NOT_FOUND;

  file_owner root;
  s = open_volume_root(device, &root);
  if (efi_status_is_error(s))
    return s;

  // A path that ends at the volume names no file: device_path_to_str says EFI_NOT_FOUND.
  pool_ptr<char16_t> name;
  s = device_path_to_str(rest, &name);
  if (s != EFI_SUCCESS)
    return s;
  return file_read_bounded(root.get(), name.get(), max_size, out_content, out_size);
}

efi_status open_directory(efi_file_protocol* root, const char16_t* path, file_owner* out_dir) {
  stub_assert(root);
  stub_assert(path);
  stub_assert(out_dir);

  file_owner dir;
  pool_ptr<efi_file_info> info;
  efi_status s = open_with_info(root, path, &dir, &info);
  if (efi_status_is_error(s))
    return s;
  if ((info.get()->Attribute & EFI_FILE_DIRECTORY) == 0)
    return EFI_LOAD_ERROR;
  *out_dir = std::move(dir);
  return EFI_SUCCESS;
}

efi_status readdir(efi_file_protocol* dir, pool_ptr<efi_file_info>* entry, size_t* entry_size) {
  stub_assert_text(dir, "handle");
  stub_assert(entry);
  stub_assert(entry_size);

  if (!*entry) {
    entry->reset(static_cast<efi_file_info*>(xmalloc(FILE_INFO_INITIAL_SIZE)));
    *entry_size = FILE_INFO_INITIAL_SIZE;
  }
  size_t size = *entry_size;
  efi_status s = dir->Read(dir, &size, entry->get());
  if (s == EFI_BUFFER_TOO_SMALL) {
    entry->reset();
    entry->reset(static_cast<efi_file_info*>(allocate_or_null(size)));
    *entry_size = *entry ? size : 0;
    if (!*entry)
      return EFI_OUT_OF_RESOURCES;
    s = dir->Read(dir, &size, entry->get());
  }
  if (efi_status_is_error(s))
    return s;
  if (size == 0) {
    entry->reset();
    *entry_size = 0;
    return EFI_SUCCESS;
  }
  return file_info_check(entry->get(), size, *entry_size);
}

void convert_efi_path(char16_t* path) {
  stub_assert(path);
  size_t out = 0;
  for (size_t i = 0; path[i] != 0; i++) {
    char16_t c = path[i] == u'/' ? u'\\' : path[i];
    if (c == u'\\' && out > 0 && path[out - 1] == u'\\')
      continue;
    path[out++] = c;
  }
  path[out] = 0;
}

// Takes "+<tries>" or "+<tries>-<done>" off the file name when it ends the name or comes just
// before a '.'. Only the last component can carry a counter: a '+' in a directory name
// ("\EFI\v+2.0\a.efi") belongs to that name.
static void strip_boot_counter(char16_t* path) {
  char16_t* name = path;
  for (char16_t* p = path; *p != 0; p++)
    if (*p == u'\\')
      name = p + 1;
  char16_t* plus = name;
  while (*plus != 0 && *plus != u'+')
    plus++;
  if (*plus == 0)
    return;

  const char16_t* digits = plus + 1;
  const char16_t* tail = nullptr;
  if (!parse_number16(digits, nullptr, &tail) || tail == digits)
    return;
  if (*tail == u'-') {
    digits = tail + 1;
    if (!parse_number16(digits, nullptr, &tail) || tail == digits)
      return;
  }
  if (*tail != 0 && *tail != u'.')
    return;
  memmove_internal(plus, tail, (strlen16(tail) + 1) * sizeof(char16_t));
}

pool_ptr<char16_t> image_extra_directory(const efi_device_path_protocol* file_path) {
  if (!file_path)
    return {};
  device_path_walker walker = device_path_walk(file_path);
  while (const efi_device_path_protocol* node = device_path_walker_next(&walker))
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP)
      return {};
  if (walker.status != EFI_SUCCESS)
    return {};

  pool_ptr<char16_t> text;
  if (device_path_to_str(file_path, &text) != EFI_SUCCESS)
    return {};
  convert_efi_path(text.get());
  strip_boot_counter(text.get());
  return pool_ptr<char16_t>{format_alloc("%ls.extra.d", text.get())};
}
