#pragma once
// What addons are made of before they are loaded: the blobs collected from them, the listing of
// an addon directory, the check that a PE file is an addon for this image, and the file name in
// a boot manager's addon-media path. Shared by the loading and by trust on first use.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/efi/device-path.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/status.h"
#include "src/boot/iovec.h"
#include "src/boot/pe.h"
#include "src/boot/util.h"

// The vendor node that starts a boot manager's addon-media path.
inline constexpr efi_guid ADDON_MEDIA_VENDOR_GUID = {
    0x703430c9, 0x7b7f, 0x4ada, {0xb6, 0x47, 0x6c, 0x0e, 0xeb, 0x8b, 0xa4, 0x8f}};

// The global addon directory on the stub's volume.
inline constexpr char16_t ADDONS_GLOBAL_DIRECTORY[] = u"\\loader\\addons";

// Anyone who can write the ESP could otherwise make the stub read (or try to allocate) a file of
// any size before it knows whether to trust it: larger addon files are skipped unread.
constexpr uint64_t ADDON_FILE_MAX_SIZE = uint64_t{64} << 20;

// Directory entries with longer names are not addons.
constexpr size_t ADDON_NAME_MAX = 255;

// One collected blob: an owned copy of a section and the addon's file name.
struct named_addon {
  char16_t* filename;
  iovec blob;
};

// Appends one record: a new array of n + 1 records takes the place of the old one. filename and
// the blob are copied.
void named_addon_append(named_addon** array, size_t* n, const char16_t* filename, const void* data, size_t size);

// Frees every record's name and blob, then the array. A null array needs n == 0.
void named_addon_free_array(named_addon* array, size_t n);

// A NULL-terminated array of owned names; frees the names and the array.
struct addon_name_list {
  char16_t** names = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  addon_name_list() = default;
  addon_name_list(const addon_name_list&) = delete;
  addon_name_list& operator=(const addon_name_list&) = delete;
  ~addon_name_list();
};

// Whether a directory entry's name can be an addon: not hidden (no leading '.'), ASCII only, at
// most ADDON_NAME_MAX units, ending in ".addon.efi" in any ASCII case.
bool addon_name_is_candidate(const char16_t* name);

// Appends to *list the candidate file names of `directory` below root (sub-directories are
// skipped). An absent directory gives success with no names. The names gathered before a failure
// stay in the list (it frees them). The directory is closed on every path.
efi_status load_addons_from_dir(efi_file_protocol* root, const char16_t* directory, addon_name_list* list);

// Comparators for sort_pointer_array: ordinal order of names, and of the file names in two
// addon-media paths.
int addon_filename_compare(const void* a, const void* b);
int addon_media_compare(const void* a, const void* b);

// The file name (after the last backslash) inside a boot manager's addon-media path, or null when
// the path is not one or names no file.
const char16_t* addon_media_filename(const efi_device_path_protocol* dp);

// The bytes of section `index` of an addon at base (size bytes): file offsets for a file buffer,
// memory offsets for a loaded image. Empty when the section is absent or does not lie inside.
std::span<const uint8_t> addon_section_data(std::span<const located_section, UKI_SECTION_COUNT> sections,
                                            const uint8_t* base, size_t size, bool is_file_buffer, size_t index);

// Whether the located sections make an addon this image can use: one payload section at least,
// no kernel, and a ".uname" that agrees with the image's (uname, may be null). Refusals are logged
// at level, the first at debug level.
bool addon_is_usable(std::span<const located_section, UKI_SECTION_COUNT> sections, const uint8_t* base, size_t size,
                     bool is_file_buffer, const char* uname, const char16_t* name, int level);

// Reads the addon file `path` below root with an allocation that can fail. A file above
// ADDON_FILE_MAX_SIZE is not read: EFI_BAD_BUFFER_SIZE, with a warning. Other failures are the
// firmware's (or EFI_OUT_OF_RESOURCES), not logged.
efi_status addon_file_read(efi_file_protocol* root, const char16_t* path, pool_ptr<char>* out_content,
                           size_t* out_size);

// The warning for a file above ADDON_FILE_MAX_SIZE.
void addon_log_too_large(const char16_t* path);
