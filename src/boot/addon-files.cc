#include "src/boot/addon-files.h"

#include "src/boot/efi-file.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"
#include "src/fundamental/string-util.h"

void named_addon_append(named_addon** array, size_t* n, const char16_t* filename, const void* data, size_t size) {
  stub_assert(array);
  stub_assert(n);
  size_t count = *n + 1;
  auto* grown = xnew_array<named_addon>(count);
  if (*n > 0)
    memcpy_internal(grown, *array, *n * sizeof(named_addon));
  xfree(*array);
  void* copy = xmalloc(size > 0 ? size : 1);
  memcpy_internal(copy, data, size);
  grown[*n] = {xcopy_str16_n(filename, SIZE_MAX), {copy, size}};
  *array = grown;
  *n = count;
}

void named_addon_free_array(named_addon* array, size_t n) {
  stub_assert(array || n == 0);
  if (!array)
    return;
  for (size_t i = 0; i < n; i++) {
    xfree(array[i].filename);
    xfree(array[i].blob.iov_base);
    array[i] = {};
  }
  xfree(array);
}

addon_name_list::~addon_name_list() {
  for (size_t i = 0; i < count; i++)
    xfree(names[i]);
  xfree(names);
}

bool addon_name_is_candidate(const char16_t* name) {
  stub_assert(name);
  if (name[0] == u'.')
    return false;
  size_t length = 0;
  for (; name[length] != 0; length++) {
    if (name[length] > 0x7f || length >= ADDON_NAME_MAX)
      return false;
  }
  return endswith_no_case_internal(name, u".addon.efi") != nullptr;
}

static void name_list_append(addon_name_list* list, const char16_t* name) {
  if (list->count + 2 > list->capacity) {
    size_t capacity = list->count + 16;
    size_t old_bytes = list->capacity * sizeof(char16_t*);
    size_t new_bytes = 0;
    stub_assert_text(mul_safe(capacity, sizeof(char16_t*), &new_bytes), "MUL_SAFE(&new_bytes, sizeof(char16_t*))");
    list->names = static_cast<char16_t**>(xrealloc(list->names, old_bytes, new_bytes));
    list->capacity = capacity;
  }
  list->names[list->count++] = xcopy_str16_n(name, SIZE_MAX);
  list->names[list->count] = nullptr;
}

efi_status load_addons_from_dir(efi_file_protocol* root, const char16_t* directory, addon_name_list* list) {
  stub_assert(root);
  stub_assert(directory);
  stub_assert(list);

  file_owner dir;
  efi_status s = open_directory(root, directory, &dir);
  if (s == EFI_NOT_FOUND)
    return EFI_SUCCESS;
  if (efi_status_is_error(s))
    return log_error(s, "Failed to open addons directory '%ls': %m", directory);

  pool_ptr<efi_file_info> entry;
  size_t entry_size = 0;
  for (;;) {
    s = readdir(dir.get(), &entry, &entry_size);
    if (efi_status_is_error(s))
      return log_error(s, "Failed to read addons directory of loaded image: %m");
    if (entry_size == 0)
      break;
    const efi_file_info* info = entry.get();
    if ((info->Attribute & EFI_FILE_DIRECTORY) != 0 || !addon_name_is_candidate(info->FileName))
      continue;
    if (list->count > SIZE_MAX / 2 - 17)
      return log_oom();
    name_list_append(list, info->FileName);
  }
  return EFI_SUCCESS;
}

int addon_filename_compare(const void* a, const void* b) {
  return compare_str16(static_cast<const char16_t*>(a), static_cast<const char16_t*>(b));
}

int addon_media_compare(const void* a, const void* b) {
  return compare_str16(addon_media_filename(static_cast<const efi_device_path_protocol*>(a)),
                       addon_media_filename(static_cast<const efi_device_path_protocol*>(b)));
}

const char16_t* addon_media_filename(const efi_device_path_protocol* dp) {
  stub_assert(dp);
  const auto* bytes = reinterpret_cast<const uint8_t*>(dp);
  if (dp->Type != MEDIA_DEVICE_PATH || dp->SubType != MEDIA_VENDOR_DP || efi_device_path_node_length(*dp) != 20 ||
      memcmp_internal(bytes + 4, &ADDON_MEDIA_VENDOR_GUID, sizeof(efi_guid)) != 0)
    return nullptr;
  const auto* file = reinterpret_cast<const efi_device_path_protocol*>(bytes + 20);
  uint16_t length = efi_device_path_node_length(*file);
  if (file->Type != MEDIA_DEVICE_PATH || file->SubType != MEDIA_FILEPATH_DP || length <= 3 || length % 2 != 0)
    return nullptr;

  // The text lies at an even offset inside the path the firmware handed out.
  const auto* text = reinterpret_cast<const char16_t*>(bytes + 24);
  size_t n = length / 2 - 2;
  size_t used = 0;
  while (used < n && text[used] != 0)
    used++;
  if (used == n || used == 0)
    return nullptr;
  const char16_t* name = text;
  for (size_t i = 0; i < used; i++)
    if (text[i] == u'\\')
      name = text + i + 1;
  return *name != 0 ? name : nullptr;
}

std::span<const uint8_t> addon_section_data(std::span<const located_section, UKI_SECTION_COUNT> sections,
                                            const uint8_t* base, size_t size, bool is_file_buffer, size_t index) {
  stub_assert(base);
  const located_section& section = sections[index];
  if (section.memory_size == 0)
    return {};
  uint64_t offset = is_file_buffer ? section.file_offset : section.memory_offset;
  uint64_t length = is_file_buffer ? section.file_size : section.memory_size;
  if (offset > size || length > size - offset)
    return {};
  return {base + offset, static_cast<size_t>(length)};
}

bool addon_is_usable(std::span<const located_section, UKI_SECTION_COUNT> sections, const uint8_t* base, size_t size,
                     bool is_file_buffer, const char* uname, const char16_t* name, int level) {
  stub_assert(base);
  stub_assert(name);
  if (sections[UKI_SECTION_CMDLINE].memory_size == 0 && sections[UKI_SECTION_DTB].memory_size == 0 &&
      sections[UKI_SECTION_DTBAUTO].memory_size == 0 && sections[UKI_SECTION_INITRD].memory_size == 0 &&
      sections[UKI_SECTION_UCODE].memory_size == 0) {
    log_debug(EFI_SUCCESS, "No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in %ls, ignoring.",
              name);
    return false;
  }
  if (sections[UKI_SECTION_KIVAR].memory_size != 0) {
    log_full(EFI_SUCCESS, level, "%ls is a UKI, not an addon, ignoring.", name);
    return false;
  }
  if (!uname || sections[UKI_SECTION_UNAME].memory_size == 0)
    return true;

  std::span<const uint8_t> addon_uname = addon_section_data(sections, base, size, is_file_buffer, UKI_SECTION_UNAME);
  if (addon_uname.empty())
    return true;
  if (compare_str8(uname, reinterpret_cast<const char*>(addon_uname.data()), addon_uname.size()) != 0) {
    log_full(EFI_SUCCESS, level, ".uname mismatch between %ls and UKI, ignoring", name);
    return false;
  }
  return true;
}

void addon_log_too_large(const char16_t* path) {
  log_warning(EFI_BAD_BUFFER_SIZE, "Addon '%ls' is larger than %lu bytes, ignoring.", path, ADDON_FILE_MAX_SIZE);
}

efi_status addon_file_read(efi_file_protocol* root, const char16_t* path, pool_ptr<char>* out_content,
                           size_t* out_size) {
  stub_assert(root);
  stub_assert(path);
  efi_status s = file_read_bounded(root, path, ADDON_FILE_MAX_SIZE, out_content, out_size);
  if (s == EFI_BAD_BUFFER_SIZE)
    addon_log_too_large(path);
  return s;
}
