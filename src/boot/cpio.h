#pragma once
// cpio "newc" archives built in memory for the initrd: the record writer, archives of the
// sidecar files found on the image's volume, and archives holding one in-memory file. A
// finished archive is measured as one event into the PCR its target names.

#include <cstddef>
#include <cstdint>

#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/status.h"
#include "src/boot/iovec.h"
#include "src/boot/measure.h"
#include "src/boot/util.h"

// Where one archive's files go.
struct cpio_target {
  const char* directory;    // inside the archive, without a leading or trailing '/'
  uint32_t directory_mode;  // permission bits of the directory's own record
  uint32_t file_mode;       // permission bits of the file records
  uint32_t tpm_pcr;         // PCR_NONE: the archive is not measured
};

inline constexpr cpio_target CPIO_TARGET_CREDENTIALS = {".extra/credentials", 0500, 0400, PCR_KERNEL_PARAMETERS};
inline constexpr cpio_target CPIO_TARGET_GLOBAL_CREDENTIALS = {".extra/global_credentials", 0500, 0400,
                                                               PCR_KERNEL_PARAMETERS};
inline constexpr cpio_target CPIO_TARGET_SYSEXT = {".extra/sysext", 0555, 0444, PCR_INITRD_SYSEXTS};
inline constexpr cpio_target CPIO_TARGET_GLOBAL_SYSEXT = {".extra/global_sysext", 0555, 0444, PCR_INITRD_SYSEXTS};
inline constexpr cpio_target CPIO_TARGET_CONFEXT = {".extra/confext", 0555, 0444, PCR_KERNEL_PARAMETERS};
inline constexpr cpio_target CPIO_TARGET_GLOBAL_CONFEXT = {".extra/global_confext", 0555, 0444, PCR_KERNEL_PARAMETERS};
// Copies of the image's own text sections: they were measured with the sections.
inline constexpr cpio_target CPIO_TARGET_EMBEDDED = {".extra", 0555, 0444, PCR_NONE};
inline constexpr cpio_target CPIO_TARGET_BOOT_SECRET = {".extra", 0555, 0400, PCR_NONE};

// Every ancestor directory of a target gets this mode, whatever the target's own.
constexpr uint32_t CPIO_ANCESTOR_MODE = 0555;
constexpr uint32_t CPIO_MODE_DIRECTORY = 0040000;
constexpr uint32_t CPIO_MODE_REGULAR = 0100000;
constexpr size_t CPIO_HEADER_SIZE = 110;
constexpr size_t CPIO_TRAILER_SIZE = 124;
// Longest file name taken from a directory listing.
constexpr size_t CPIO_NAME_MAX = 255;

// One sidecar archive: which files of which directory, packed where, measured under which text.
struct cpio_sidecar {
  const char16_t* dropin_directory;  // null: the image's own extra directory
  const char16_t* match_suffix;
  const char16_t* exclude_suffix;  // null: none
  const cpio_target* target;
  const char16_t* description;  // the event-log text
};

// In initrd order: credentials, global credentials, system extensions, global system
// extensions, configuration extensions, global configuration extensions.
inline constexpr cpio_sidecar CPIO_SIDECARS[] = {
    {nullptr, u".cred", nullptr, &CPIO_TARGET_CREDENTIALS, u"Credentials initrd"},
    {u"\\loader\\credentials", u".cred", nullptr, &CPIO_TARGET_GLOBAL_CREDENTIALS, u"Global credentials initrd"},
    {nullptr, u".raw", u".confext.raw", &CPIO_TARGET_SYSEXT, u"System extension initrd"},
    {u"\\loader\\extensions", u".raw", u".confext.raw", &CPIO_TARGET_GLOBAL_SYSEXT, u"Global system extension initrd"},
    {nullptr, u".confext.raw", nullptr, &CPIO_TARGET_CONFEXT, u"Configuration extension initrd"},
    {u"\\loader\\extensions", u".confext.raw", nullptr, &CPIO_TARGET_GLOBAL_CONFEXT,
     u"Global configuration extension initrd"},
};

// An archive being built; a default one is empty with its counter at 1. The buffer may hold more
// room than size (reserved ahead so records are never copied again); it may hold credentials,
// so its owner wipes all of it before it goes back.
struct cpio_archive {
  secret_ptr<char> buffer;  // its deleter knows the bytes allocated
  size_t size = 0;          // bytes written
  uint32_t inode = 1;       // c_ino of the next record; UINT32_MAX is never handed out
  size_t capacity() const { return buffer.deleter().size; }
};

// Wipes and frees the buffer and empties the archive.
void cpio_archive_discard(cpio_archive* archive);

// Writes value as 8 lower-case hexadecimal digits, most significant first; returns p + 8.
char* write_cpio_word(char* p, uint32_t value);
// Appends zero bytes until (p - start) is a multiple of 4; returns the new position.
char* pad4(char* p, const char* start);
// Writes the units of f as bytes (each must be at most 0x7f), without a NUL; returns the position
// after them.
char* mangle_filename(char* p, const char16_t* f);

// Appends one file record "<target directory>/<fname>" holding contents_size bytes. Statuses:
// EFI_INVALID_PARAMETER for a name that is not a plain file name (empty, "." or "..", or holding
// '/', '\' or a control unit: it would land outside the directory), EFI_LOAD_ERROR above
// 0xffffffff bytes, EFI_OUT_OF_RESOURCES when the counter is exhausted, a size overflows or the
// buffer cannot grow. The archive is unchanged on failure.
efi_status pack_cpio_one(const char16_t* fname, const void* contents, uint64_t contents_size, const cpio_target* target,
                         cpio_archive* archive);
// Appends one directory record for path with mode; EFI_OUT_OF_RESOURCES as pack_cpio_one.
efi_status pack_cpio_dir(const char* path, uint32_t mode, cpio_archive* archive);
// Appends the records of every ancestor of the target's directory (CPIO_ANCESTOR_MODE), then the
// directory's own. An ancestor that fails gives EFI_OUT_OF_RESOURCES.
efi_status pack_cpio_prefix(const cpio_target* target, cpio_archive* archive);

// A complete archive holding one in-memory file, measured as its target says (no description:
// only targets without a PCR are passed here). *out_archive is owned by the caller and set only
// on success. Failures are logged.
efi_status pack_cpio_literal(const void* data, size_t data_size, const cpio_target* target,
                             const char16_t* target_filename, iovec* out_archive);

// A complete archive of the files of one directory on the image's volume (the image's extra
// directory when dropin_dir is null) whose names end in match_suffix and not in exclude_suffix,
// in code-unit order, measured as one EV_IPL event with description. Success with an empty
// archive and measured false when there is no device, file system, directory or matching file.
// Files that cannot be read or held, or that are too large for a record, are skipped with a
// warning. *out_archive (owned by the caller) and *out_measured are set only on success; every
// failure is logged.
efi_status pack_cpio(efi_loaded_image_protocol* loaded_image, const char16_t* dropin_dir, const char16_t* match_suffix,
                     const char16_t* exclude_suffix, const cpio_target* target, const char16_t* description,
                     iovec* out_archive, bool* out_measured);
