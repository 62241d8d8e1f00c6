// The cpio "newc" writer, and the archives built from the directories of the image's volume and
// from in-memory files.

#include "src/boot/cpio.h"

#include <utility>

#include "platform/arith.h"
#include "src/boot/efi-file.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"
#include "src/fundamental/string-util.h"

static constexpr char CPIO_MAGIC[] = "070701";

// The fixed end of every archive. Its upper-case "B" is part of the block unpackers know;
// generated records use lower-case digits.
static constexpr char CPIO_TRAILER[CPIO_TRAILER_SIZE] =
    "070701"
    "00000000"
    "00000000"
    "00000000"
    "00000000"
    "00000001"
    "00000000"
    "00000000"
    "00000000"
    "00000000"
    "00000000"
    "00000000"
    "0000000B"
    "00000000"
    "TRAILER!!!\0\0\0";  // the name's NUL, two padding bytes, and the literal's own NUL as the third
static_assert(sizeof(CPIO_TRAILER) == CPIO_HEADER_SIZE + 14);

static const char* target_directory(const cpio_target* target) {
  return target->directory ? target->directory : "";
}

// The archive's size follows file sizes, which are outside input: a refusal must fail the
// archive, not halt the boot as xrealloc would.
static efi_status archive_grow(cpio_archive* archive, size_t new_size) {
  if (new_size <= archive->capacity())
    return EFI_SUCCESS;
  void* raw = nullptr;
  if (BS->AllocatePool(EfiLoaderData, new_size, &raw) != EFI_SUCCESS || !raw)
    return EFI_OUT_OF_RESOURCES;
  secret_ptr<char> grown{static_cast<char*>(raw), secret_free{new_size}};
  memcpy_internal(grown.get(), archive->buffer.get(), archive->size);
  archive->buffer = std::move(grown);  // the old block is wiped on its way back
  return EFI_SUCCESS;
}

void cpio_archive_discard(cpio_archive* archive) {
  stub_assert(archive);
  archive->buffer.reset();
  archive->size = 0;
}

// Hands the finished archive on; its holder frees it as an initrd slot.
static iovec archive_release(cpio_archive* archive) {
  iovec v{archive->buffer.release(), archive->size};
  archive->size = 0;
  return v;
}

char* write_cpio_word(char* p, uint32_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  stub_assert(p);
  for (int shift = 28; shift >= 0; shift -= 4)
    *p++ = DIGITS[(value >> shift) & 0xf];
  return p;
}

char* pad4(char* p, const char* start) {
  stub_assert(p);
  stub_assert(start);
  stub_assert(p >= start);
  while ((p - start) % 4 != 0)
    *p++ = 0;
  return p;
}

char* mangle_filename(char* p, const char16_t* f) {
  stub_assert(p);
  stub_assert(f);
  for (; *f != 0; f++) {
    stub_assert(*f <= 0x7fu);
    *p++ = static_cast<char>(*f);
  }
  return p;
}

static char* write_header(char* p, uint32_t inode, uint32_t mode, uint32_t file_size, uint32_t name_size) {
  for (const char* m = CPIO_MAGIC; *m != 0; m++)
    *p++ = *m;
  p = write_cpio_word(p, inode);
  p = write_cpio_word(p, mode);
  p = write_cpio_word(p, 0);  // c_uid
  p = write_cpio_word(p, 0);  // c_gid
  p = write_cpio_word(p, 1);  // c_nlink
  p = write_cpio_word(p, 0);  // c_mtime
  p = write_cpio_word(p, file_size);
  p = write_cpio_word(p, 0);  // c_devmajor
  p = write_cpio_word(p, 0);  // c_devminor
  p = write_cpio_word(p, 0);  // c_rdevmajor
  p = write_cpio_word(p, 0);  // c_rdevminor
  p = write_cpio_word(p, name_size);
  return write_cpio_word(p, 0);  // c_check
}

static char* copy_bytes8(char* p, const char* s, size_t n) {
  for (size_t i = 0; i < n; i++)
    *p++ = s[i];
  return p;
}

// A name an unpacker places inside the target directory: not empty, not "." or "..", and
// without separators or control units.
static bool name_is_plain(const char16_t* name) {
  if (name[0] == 0 || (name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0))))
    return false;
  for (const char16_t* c = name; *c != 0; c++)
    if (*c < 0x20 || *c == 0x7f || *c == u'/' || *c == u'\\')
      return false;
  return true;
}

static bool dir_record_length(size_t path_len, uint32_t* out_name_size, size_t* out_length) {
  size_t name_size = 0;
  size_t length = 0;
  if (!add_safe(path_len, 1, &name_size) || name_size > UINT32_MAX || !add_safe(CPIO_HEADER_SIZE, name_size, &length) ||
      !round_up_4(length, &length))
    return false;
  *out_name_size = static_cast<uint32_t>(name_size);
  *out_length = length;
  return true;
}

struct file_record_layout {
  uint32_t name_size;
  size_t head;    // header and name with their padding: the data starts this far into the record
  size_t length;  // the whole record
};

static efi_status file_record_length(size_t directory_len, size_t fname_len, uint64_t contents_size,
                                     file_record_layout* out) {
  if (contents_size > UINT32_MAX)
    return EFI_LOAD_ERROR;  // c_filesize holds 32 bits
  size_t name_size = 0;
  size_t head = 0;
  size_t data = 0;
  size_t length = 0;
  if (!add_safe(directory_len, 1, &name_size) || !add_safe(name_size, fname_len, &name_size) ||
      !add_safe(name_size, 1, &name_size) || name_size > UINT32_MAX || !add_safe(CPIO_HEADER_SIZE, name_size, &head) ||
      !round_up_4(head, &head) || !round_up_4(static_cast<size_t>(contents_size), &data) ||
      !add_safe(head, data, &length))
    return EFI_OUT_OF_RESOURCES;
  *out = {static_cast<uint32_t>(name_size), head, length};
  return EFI_SUCCESS;
}

// The checks every file record passes before anything is written, in the order their statuses
// take precedence.
static efi_status file_record_plan(const cpio_target* target, const char16_t* fname, uint64_t contents_size,
                                   const cpio_archive* archive, file_record_layout* out) {
  if (contents_size > UINT32_MAX)
    return EFI_LOAD_ERROR;
  if (archive->inode == UINT32_MAX)
    return EFI_OUT_OF_RESOURCES;
  file_record_layout layout{};
  efi_status s = file_record_length(strlen8(target_directory(target)), strlen16(fname), contents_size, &layout);
  if (s != EFI_SUCCESS)
    return s;
  size_t end = 0;
  if (!add_safe(archive->size, layout.length, &end))
    return EFI_OUT_OF_RESOURCES;
  *out = layout;
  return EFI_SUCCESS;
}

// Writes a planned file record at the archive's end, which has room for it. Contents already in
// place (read straight into the archive) are not copied.
static void write_file_record(const char16_t* fname, const void* contents, uint32_t contents_size,
                              const cpio_target* target, const file_record_layout& layout, cpio_archive* archive) {
  const char* directory = target_directory(target);
  char* p = write_header(archive->buffer.get() + archive->size, archive->inode, target->file_mode | CPIO_MODE_REGULAR,
                         contents_size, layout.name_size);
  archive->inode++;
  p = copy_bytes8(p, directory, strlen8(directory));
  *p++ = '/';
  p = mangle_filename(p, fname);
  *p++ = 0;
  p = pad4(p, archive->buffer.get());
  if (contents != p)
    memcpy_internal(p, contents, contents_size);
  p += contents_size;
  p = pad4(p, archive->buffer.get());
  stub_assert_text(p == archive->buffer.get() + archive->size + layout.length,
                   "a == (char *) *cpio_buffer + *cpio_buffer_size + l");
  archive->size += layout.length;
}

efi_status pack_cpio_one(const char16_t* fname, const void* contents, uint64_t contents_size, const cpio_target* target,
                         cpio_archive* archive) {
  stub_assert(fname);
  stub_assert(contents || contents_size == 0);
  stub_assert(target);
  stub_assert(archive);

  if (!name_is_plain(fname))
    return EFI_INVALID_PARAMETER;
  file_record_layout layout{};
  efi_status s = file_record_plan(target, fname, contents_size, archive, &layout);
  if (s != EFI_SUCCESS)
    return s;
  s = archive_grow(archive, archive->size + layout.length);
  if (s != EFI_SUCCESS)
    return s;
  write_file_record(fname, contents, static_cast<uint32_t>(contents_size), target, layout, archive);
  return EFI_SUCCESS;
}

static efi_status pack_dir_record(const char* path, size_t path_len, uint32_t mode, cpio_archive* archive) {
  if (archive->inode == UINT32_MAX)
    return EFI_OUT_OF_RESOURCES;
  uint32_t name_size = 0;
  size_t length = 0;
  size_t end = 0;
  if (!dir_record_length(path_len, &name_size, &length) || !add_safe(archive->size, length, &end))
    return EFI_OUT_OF_RESOURCES;
  efi_status s = archive_grow(archive, end);
  if (s != EFI_SUCCESS)
    return s;

  char* p =
      write_header(archive->buffer.get() + archive->size, archive->inode, mode | CPIO_MODE_DIRECTORY, 0, name_size);
  archive->inode++;
  p = copy_bytes8(p, path, path_len);
  *p++ = 0;
  p = pad4(p, archive->buffer.get());
  stub_assert_text(p == archive->buffer.get() + archive->size + length,
                   "a == (char *) *cpio_buffer + *cpio_buffer_size + l");
  archive->size = end;
  return EFI_SUCCESS;
}

efi_status pack_cpio_dir(const char* path, uint32_t mode, cpio_archive* archive) {
  stub_assert(path);
  stub_assert(archive);
  return pack_dir_record(path, strlen8(path), mode, archive);
}

// A '/' that ends a non-empty component: not the first character, not right after another '/'.
static bool ends_component(const char* directory, size_t i) {
  return directory[i] == '/' && i > 0 && directory[i - 1] != '/';
}

efi_status pack_cpio_prefix(const cpio_target* target, cpio_archive* archive) {
  stub_assert(target);
  stub_assert(archive);
  const char* directory = target->directory;
  stub_assert_text(directory, "path");
  for (size_t i = 0; directory[i] != 0; i++)
    if (ends_component(directory, i) && pack_dir_record(directory, i, CPIO_ANCESTOR_MODE, archive) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
  return pack_cpio_dir(directory, target->directory_mode, archive);
}

// The bytes pack_cpio_prefix appends; false when they overflow.
static bool prefix_length(const cpio_target* target, size_t* out) {
  const char* directory = target_directory(target);
  size_t total = 0;
  uint32_t name_size = 0;
  size_t length = 0;
  for (size_t i = 0; directory[i] != 0; i++)
    if (ends_component(directory, i) &&
        (!dir_record_length(i, &name_size, &length) || !add_safe(total, length, &total)))
      return false;
  if (!dir_record_length(strlen8(directory), &name_size, &length) || !add_safe(total, length, &total))
    return false;
  *out = total;
  return true;
}

// Every builder reserves the trailer's room before it writes the first record.
static void append_trailer(cpio_archive* archive) {
  stub_assert(archive->capacity() - archive->size >= CPIO_TRAILER_SIZE);
  memcpy_internal(archive->buffer.get() + archive->size, CPIO_TRAILER, CPIO_TRAILER_SIZE);
  archive->size += CPIO_TRAILER_SIZE;
}

efi_status pack_cpio_literal(const void* data, size_t data_size, const cpio_target* target,
                             const char16_t* target_filename, iovec* out_archive) {
  stub_assert(data || data_size == 0);
  stub_assert(target_filename);
  stub_assert(target);
  stub_assert(out_archive);

  cpio_archive owner;  // discarded on every early return
  cpio_archive* archive = &owner;

  // Sized first, so the one allocation holds everything and no record is copied again. Sizes
  // that do not add up are left to pack_cpio_one, which names the reason.
  file_record_layout layout{};
  size_t total = 0;
  if (prefix_length(target, &total) &&
      file_record_length(strlen8(target_directory(target)), strlen16(target_filename), data_size, &layout) ==
          EFI_SUCCESS &&
      add_safe(total, layout.length, &total) && add_safe(total, CPIO_TRAILER_SIZE, &total) &&
      archive_grow(archive, total) != EFI_SUCCESS)
    return log_error(EFI_OUT_OF_RESOURCES, "Failed to pack cpio file %ls: %m", target_filename);

  if (pack_cpio_prefix(target, archive) != EFI_SUCCESS)
    return log_error(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");
  efi_status s = pack_cpio_one(target_filename, data, data_size, target, archive);
  if (s != EFI_SUCCESS)
    return log_error(s, "Failed to pack cpio file %ls: %m", target_filename);
  append_trailer(archive);

  s = tpm_log_ipl_event(target->tpm_pcr, archive->buffer.get(), archive->size, nullptr, nullptr);
  if (s != EFI_SUCCESS)
    return log_error(s, "Unable to add cpio TPM measurement for PCR %u (%ls): %m", target->tpm_pcr,
                     static_cast<const char16_t*>(nullptr));

  *out_archive = archive_release(&owner);
  return EFI_SUCCESS;
}

// One file of a drop-in directory, as the listing described it.
struct sidecar_file {
  size_t name_at;        // where its name starts in the list's names
  const char16_t* name;  // set once the listing is complete and the names stay where they are
  uint64_t size;         // FileSize of the directory entry: the file's own record on every volume we read
  bool dropped;          // left out so that the rest of the archive fits in memory
};

// The records of a listing in one array and their names, each with its NUL, in one buffer.
struct sidecar_list {
  pool_ptr<sidecar_file> files;
  size_t count = 0;
  size_t room = 0;
  pool_ptr<char16_t> names;
  size_t names_used = 0;  // units
  size_t names_room = 0;  // units
};

// Room for at least `needed` name units; doubling keeps a long listing from copying the names
// once per entry.
static bool names_room_for(size_t room, size_t needed, size_t* out) {
  size_t grown = room == 0 ? 256 : room;
  while (grown < needed)
    if (!mul_safe(grown, 2, &grown))
      return false;
  *out = grown;
  return true;
}

static efi_status sidecar_list_add(sidecar_list* list, const char16_t* name, uint64_t size) {
  if (list->count == list->room) {
    // Doubling keeps a long listing from copying the list once per entry.
    size_t room = 0;
    size_t bytes = 0;
    if (!mul_safe(list->room == 0 ? 8 : list->room, 2, &room) || !mul_safe(room, sizeof(sidecar_file), &bytes))
      return log_oom();
    list->files.reset(
        static_cast<sidecar_file*>(xrealloc(list->files.release(), list->count * sizeof(sidecar_file), bytes)));
    list->room = room;
  }
  size_t units = 0;
  if (!add_safe(strlen16(name), 1, &units))
    return log_oom();
  size_t needed = 0;
  if (!add_safe(list->names_used, units, &needed))
    return log_oom();
  if (needed > list->names_room) {
    size_t room = 0;
    size_t bytes = 0;
    if (!names_room_for(list->names_room, needed, &room) || !mul_safe(room, sizeof(char16_t), &bytes))
      return log_oom();
    list->names.reset(
        static_cast<char16_t*>(xrealloc(list->names.release(), list->names_used * sizeof(char16_t), bytes)));
    list->names_room = room;
  }
  memcpy_internal(list->names.get() + list->names_used, name, units * sizeof(char16_t));
  list->files.get()[list->count++] = {list->names_used, nullptr, size, false};
  list->names_used = needed;
  return EFI_SUCCESS;
}

static bool sidecar_entry_wanted(const efi_file_info* entry, const char16_t* match_suffix,
                                 const char16_t* exclude_suffix) {
  const char16_t* name = entry->FileName;
  if (name[0] == u'.' || (entry->Attribute & EFI_FILE_DIRECTORY) != 0)
    return false;
  if (!endswith_no_case_internal(name, match_suffix))
    return false;
  if (exclude_suffix && endswith_no_case_internal(name, exclude_suffix))
    return false;
  for (const char16_t* c = name; *c != 0; c++)
    if (*c > 0x7f)
      return false;
  if (strnlen16(name, CPIO_NAME_MAX + 1) > CPIO_NAME_MAX)
    return false;

  // An unpacker would follow a separator, or a name like "..", out of the target directory.
  if (!name_is_plain(name)) {
    log_warning(EFI_INVALID_PARAMETER, "Skipping a file whose name is not a plain file name.");
    return false;
  }
  // Skipped before it is read: its record could not say its size.
  if (entry->FileSize > UINT32_MAX) {
    log_warning(EFI_BAD_BUFFER_SIZE, "File %ls is too large for a cpio archive (%llu bytes), ignoring.", name,
                entry->FileSize);
    return false;
  }
  return true;
}

static efi_status list_sidecar_files(efi_file_protocol* dir, const char16_t* match_suffix,
                                     const char16_t* exclude_suffix, sidecar_list* list) {
  pool_ptr<efi_file_info> entry;
  size_t entry_size = 0;
  for (;;) {
    efi_status s = readdir(dir, &entry, &entry_size);
    if (efi_status_is_error(s))
      return log_error(s, "Failed to read extra directory of loaded image: %m");
    if (!entry.get())
      return EFI_SUCCESS;
    if (!sidecar_entry_wanted(entry.get(), match_suffix, exclude_suffix))
      continue;
    s = sidecar_list_add(list, entry.get()->FileName, entry.get()->FileSize);
    if (s != EFI_SUCCESS)
      return s;
  }
}

static int compare_sidecar_names(const void* a, const void* b) {
  return compare_str16(static_cast<const sidecar_file*>(a)->name, static_cast<const sidecar_file*>(b)->name);
}

// The whole archive for the files not dropped; false when it overflows.
static bool sidecar_archive_size(void* const* order, size_t count, const cpio_target* target, size_t* out) {
  size_t total = 0;
  if (!prefix_length(target, &total) || !add_safe(total, CPIO_TRAILER_SIZE, &total))
    return false;
  size_t directory_len = strlen8(target_directory(target));
  for (size_t i = 0; i < count; i++) {
    auto file = static_cast<const sidecar_file*>(order[i]);
    file_record_layout layout{};
    if (file->dropped)
      continue;
    if (file_record_length(directory_len, strlen16(file->name), file->size, &layout) != EFI_SUCCESS ||
        !add_safe(total, layout.length, &total))
      return false;
  }
  *out = total;
  return true;
}

// One allocation for the whole archive, so each file is read once, straight into its record, and
// nothing written is copied again. When the pool cannot hold it, the largest files are left out
// one by one, each with a warning, as a file that cannot be read would be.
static efi_status sidecar_archive_reserve(void* const* order, size_t count, const cpio_target* target,
                                          cpio_archive* archive) {
  for (;;) {
    size_t total = 0;
    if (sidecar_archive_size(order, count, target, &total) && archive_grow(archive, total) == EFI_SUCCESS)
      return EFI_SUCCESS;
    sidecar_file* largest = nullptr;
    for (size_t i = 0; i < count; i++) {
      auto file = static_cast<sidecar_file*>(order[i]);
      if (!file->dropped && (!largest || file->size > largest->size))
        largest = file;
    }
    if (!largest)
      return EFI_OUT_OF_RESOURCES;
    log_warning(EFI_OUT_OF_RESOURCES, "Not enough memory for %ls (%llu bytes), ignoring.", largest->name,
                largest->size);
    largest->dropped = true;
  }
}

// Reads up to room bytes of the file into `into`; *out_read is what the file held, less when it
// ends early.
static efi_status read_named_file(efi_file_protocol* dir, const char16_t* name, char* into, size_t room,
                                  size_t* out_read) {
  efi_file_protocol* raw_file = nullptr;
  efi_status s = dir->Open(dir, &raw_file, name, EFI_FILE_MODE_READ, 0);
  if (efi_status_is_error(s))
    return s;
  unique_owner<efi_file_protocol*, file_close> file{raw_file};

  bool overcounted = false;
  return file_read_into(file.get(), into, room, out_read, &overcounted);
}

static efi_status empty_archive(iovec* out_archive, bool* out_measured) {
  *out_archive = {nullptr, 0};
  *out_measured = false;
  return EFI_SUCCESS;
}

efi_status pack_cpio(efi_loaded_image_protocol* loaded_image, const char16_t* dropin_dir, const char16_t* match_suffix,
                     const char16_t* exclude_suffix, const cpio_target* target, const char16_t* description,
                     iovec* out_archive, bool* out_measured) {
  stub_assert(loaded_image);
  stub_assert(match_suffix);
  stub_assert(target);
  stub_assert(out_archive);
  stub_assert(out_measured);

  if (!loaded_image->DeviceHandle)
    return empty_archive(out_archive, out_measured);

  file_owner root;
  efi_status s = open_volume_root(loaded_image->DeviceHandle, &root);
  if (s == EFI_UNSUPPORTED)
    return empty_archive(out_archive, out_measured);
  if (efi_status_is_error(s))
    return log_error(s, "Unable to open root directory: %m");

  pool_ptr<char16_t> extra_directory;
  if (!dropin_dir) {
    extra_directory = image_extra_directory(loaded_image->FilePath);
    if (!extra_directory.get())
      return empty_archive(out_archive, out_measured);
    dropin_dir = extra_directory.get();
  }

  file_owner dir;
  s = open_directory(root.get(), dropin_dir, &dir);
  if (s == EFI_NOT_FOUND)
    return empty_archive(out_archive, out_measured);
  if (efi_status_is_error(s))
    return log_error(s, "Failed to open extra directory of loaded image: %m");

  sidecar_list list;
  s = list_sidecar_files(dir.get(), match_suffix, exclude_suffix, &list);
  if (s != EFI_SUCCESS)
    return s;
  if (list.count == 0)
    return empty_archive(out_archive, out_measured);

  pool_ptr<void*> order{xnew_array<void*>(list.count)};
  for (size_t i = 0; i < list.count; i++) {
    sidecar_file* file = &list.files.get()[i];
    file->name = list.names.get() + file->name_at;
    order.get()[i] = file;
  }
  sort_pointer_array(order.get(), list.count, compare_sidecar_names);

  cpio_archive owner;  // discarded on every early return
  cpio_archive* archive = &owner;
  if (sidecar_archive_reserve(order.get(), list.count, target, archive) != EFI_SUCCESS ||
      pack_cpio_prefix(target, archive) != EFI_SUCCESS)
    return log_error(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

  for (size_t i = 0; i < list.count; i++) {
    auto file = static_cast<const sidecar_file*>(order.get()[i]);
    if (file->dropped)
      continue;
    file_record_layout most{};
    s = file_record_plan(target, file->name, file->size, archive, &most);
    if (s == EFI_SUCCESS)
      s = archive_grow(archive, archive->size + most.length);  // reserved: nothing moves
    if (s != EFI_SUCCESS)
      return log_error(s, "Failed to pack cpio file %ls: %m", file->name);

    char* data = archive->buffer.get() + archive->size + most.head;
    size_t room = static_cast<size_t>(file->size);
    size_t got = 0;
    s = read_named_file(dir.get(), file->name, data, room, &got);
    if (efi_status_is_error(s)) {
      memset_internal(data, 0, room);  // no half-read credential stays behind in the buffer
      log_warning(s, "Failed to read %ls, ignoring: %m", file->name);
      continue;
    }
    file_record_layout layout{};
    s = file_record_plan(target, file->name, got, archive, &layout);
    stub_assert(s == EFI_SUCCESS);  // no larger than the plan that passed
    write_file_record(file->name, data, static_cast<uint32_t>(got), target, layout, archive);
  }
  append_trailer(archive);

  bool measured = false;
  s = tpm_log_ipl_event(target->tpm_pcr, archive->buffer.get(), archive->size, description, &measured);
  if (s != EFI_SUCCESS)
    return log_error(s, "Unable to add cpio TPM measurement for PCR %u (%ls): %m", target->tpm_pcr, description);

  *out_archive = archive_release(&owner);
  *out_measured = measured;
  return EFI_SUCCESS;
}
