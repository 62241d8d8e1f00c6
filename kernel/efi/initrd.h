#pragma once
// The initrd of the EFI road: fetched through the LoadFile2 service on the vendor-media device
// path, or read from the files "initrd=" options name, measured into PCR 9 and published as a
// configuration table.

#include <cstddef>
#include <cstdint>

#include "kernel/efi/efi-owner.h"
#include "platform/efi/initrd-media.h"
#include "platform/efi/protocol/device-path-from-text.h"
#include "platform/efi/protocol/loaded-image.h"

// Loads the initrd below hard_limit (files: below soft_limit first), measures it, installs the
// {base, size} record under KIVAR_EFI_INITRD_MEDIA_GUID and hands that record to the caller, or
// null when there is no initrd ("noinitrd", no service and no file). The record and the pages
// belong to the kernel proper. image is null on the handover road: no "initrd=" files then.
// A failing LoadFile2 service gives EFI_LOAD_ERROR; failures are printed here.
efi_status obtain_initrd(const efi_loaded_image_protocol* image, uint64_t soft_limit, uint64_t hard_limit,
                         kivar_initrd_table** out_record);

// Reads every file the option (option_name_bytes of UTF-16 text, "initrd=" with 14) names in the
// image's load options, in order, into one page allocation: *out_pages and *out_size. Names are
// device-path text or paths on the image's own volume. EFI_NOT_READY when nothing was read
// (no such option, or only empty files); EFI_INVALID_PARAMETER for null out-pointers.
efi_status read_initrd_files_from_volume(const efi_loaded_image_protocol* image, const char16_t* option_name,
                                         size_t option_name_bytes, uint64_t soft_limit, uint64_t hard_limit,
                                         pages_owner* out_pages, uint64_t* out_size);

// File names taken from the options hold at most this many units before their NUL.
inline constexpr size_t INITRD_FILE_NAME_UNITS = 256;
inline constexpr uint64_t INITRD_READ_CHUNK = 0x100000;

// The next file name an option names in the UTF-16 units [*inout_position, unit_count) of
// options (read bytewise, any alignment): the text after the next occurrence of the option
// name that is followed by at least one unit, without leading '/' or '\', up to a NUL, line
// feed, blank or the end of the units, cut to INITRD_FILE_NAME_UNITS - 1 units and terminated.
// *inout_position moves past the name's terminating unit. False when no further name exists,
// or the next one is empty (which ends the search).
bool next_option_file_name(const uint8_t* options, size_t unit_count, const char16_t* option_name,
                           size_t option_name_units, size_t* inout_position, char16_t* out_name);
