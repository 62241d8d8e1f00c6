#pragma once
// PE header checks, the section table, and where wanted sections lie, for images in memory and
// for files read into a buffer; also the split of the table into a base part and profiles, and
// the choice of ".dtbauto" and ".efifw" by hardware ID. Readers: nothing here changes the image,
// and nothing allocated outlives a call.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/efi/status.h"
#include "platform/pe.h"

// Where one wanted section lies. memory_size 0 means not located.
struct located_section {
  uint64_t memory_size;    // VirtualSize
  uint64_t memory_offset;  // VirtualAddress: the contents start this far after the image base
  uint64_t file_size;      // min(SizeOfRawData, VirtualSize)
  uint64_t file_offset;    // PointerToRawData: the contents start this far into a file buffer

  bool operator==(const located_section&) const = default;
};

enum uki_section : size_t {
  UKI_SECTION_KIVAR = 0,
  UKI_SECTION_OSREL = 1,
  UKI_SECTION_CMDLINE = 2,
  UKI_SECTION_INITRD = 3,
  UKI_SECTION_UCODE = 4,
  UKI_SECTION_SPLASH = 5,
  UKI_SECTION_DTB = 6,
  UKI_SECTION_UNAME = 7,
  UKI_SECTION_SBAT = 8,
  UKI_SECTION_PCRSIG = 9,
  UKI_SECTION_PCRPKEY = 10,
  UKI_SECTION_PROFILE = 11,
  UKI_SECTION_DTBAUTO = 12,
  UKI_SECTION_HWIDS = 13,
  UKI_SECTION_EFIFW = 14,
  UKI_SECTION_COUNT = 15,
};

// Wanted-name lists: null-terminated, one located_section per name in the same order.
inline constexpr const char* uki_section_names[UKI_SECTION_COUNT + 1] = {
    ".kivar", ".osrel",  ".cmdline", ".initrd",  ".ucode",   ".splash", ".dtb",   ".uname",
    ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids",  ".efifw", nullptr,
};
inline constexpr const char* pe_compat_section_names[] = {".compat", nullptr};
inline constexpr const char* pe_hwids_section_names[] = {".hwids", nullptr};

inline constexpr const char PE_PROFILE_SECTION_NAME[] = ".profile";
inline constexpr const char PE_DTBAUTO_SECTION_NAME[] = ".dtbauto";
inline constexpr const char PE_EFIFW_SECTION_NAME[] = ".efifw";

// Bytes after e_lfanew that every header walk needs: signature, file header and a full PE32+
// optional header with all sixteen data directories.
inline constexpr size_t PE_HEADERS_MIN_SIZE = sizeof(pe_image_headers64);
static_assert(PE_HEADERS_MIN_SIZE == 264);

struct hwids_entry;

// True if the PE header at pe (PE32 or PE32+; the caller guarantees PE_HEADERS_MIN_SIZE bytes)
// is acceptable. Machine 0, the compatibility machine, passes only with allow_compatibility.
// The headers may lie at any byte alignment.
bool verify_pe(const pe_dos_header* dos, const pe_image_headers64* pe, bool allow_compatibility);

// Checks the headers of the image (a loaded image of ImageSize bytes or a file buffer) and finds
// its section table. On success *out_section_table points into image (at any byte alignment:
// read entries with pe_section_header_at), *out_n_section_table is NumberOfSections and, when
// out_size_of_image is non-null, *out_size_of_image is the header's SizeOfImage. Every header
// fault returns EFI_LOAD_ERROR and writes nothing.
efi_status pe_section_table_from_base(std::span<const uint8_t> image, const pe_section_header** out_section_table,
                                      size_t* out_n_section_table, uint32_t* out_size_of_image);
// As pe_section_table_from_base, with verify_pe's allow_compatibility: true only for the kernel
// image, whose machine may be the compatibility machine 0.
efi_status pe_section_table_from_base_internal(std::span<const uint8_t> image, bool allow_compatibility,
                                               const pe_section_header** out_section_table, size_t* out_n_section_table,
                                               uint32_t* out_size_of_image);

// Entry index of the data directories, read by the optional header's Magic. An entry that the
// header does not carry (index >= NumberOfRvaAndSizes, or past SizeOfOptionalHeader) reads as
// zero. Same precondition as verify_pe.
pe_data_directory_entry pe_data_directory(const pe_image_headers64* pe, size_t index);

// The header walk of pe_section_table_from_base without the section table; *out_has_signature
// tells whether the certificate table (data directory 4) has a non-zero Size. EFI_LOAD_ERROR on
// a header fault, *out_has_signature untouched.
efi_status pe_buffer_has_signature(std::span<const uint8_t> buffer, bool* out_has_signature);

// A copy of entry index of a section table found by pe_section_table_from_base.
pe_section_header pe_section_header_at(const pe_section_header* section_table, size_t index);

// Header names have 8 bytes and no NUL when all 8 are used; wanted names are C strings.
bool pe_section_name_equal(const char* header_name, const char* wanted_name);

// One location pass: for each wanted name the first header of that name that fits below
// size_bound (and, with validate_base != 0, below the top of the address space) is recorded in
// out_sections[i], which must have one record per wanted name. validate_base is where the image
// lies in memory, 0 for a file buffer. size_bound must not exceed the bytes actually present
// behind validate_base. Records of names not located are left unchanged.
void pe_locate_sections_internal(const pe_section_header* section_table, size_t n_section_table,
                                 const char* const* wanted_names, uint64_t validate_base, uint64_t size_bound,
                                 std::span<const uint8_t> hwids, const hwids_entry* hwids_match,
                                 std::span<located_section> out_sections);

// As pe_locate_sections_internal, with the hardware-ID selection of ".dtbauto" and ".efifw"
// when the list wants either; that needs validate_base != 0. The ".hwids" table that serves them
// is the first one of the same section table, so a profile is served by its own. Matching
// faults are logged (at debug level when there is merely nothing to match) and select nothing.
void pe_locate_sections(const pe_section_header* section_table, size_t n_section_table, const char* const* wanted_names,
                        uint64_t validate_base, uint64_t size_bound, std::span<located_section> out_sections);

// The firmware's own devicetree: the first devicetree table, or null (also for a null pointer).
const void* pe_firmware_devicetree();

// Approval of one ".dtbauto" candidate (blob_size bytes at blob, section_index counted in the
// table of the pass, for messages). With a firmware devicetree whose root compatible is readable,
// the blob's must equal it; otherwise the CHID-matched entry (of hwids, or none) must be a
// devicetree entry with a compatible, and the blob's root compatible must equal that. A bad blob
// is reported in the second case only.
bool pe_use_this_dtb(const uint8_t* blob, uint64_t blob_size, std::span<const uint8_t> hwids,
                     const hwids_entry* hwids_match, size_t section_index);
// Approval of one ".efifw" candidate: the matched entry must be a firmware entry with an id, and
// the blob must be valid (reported when not) and carry that id.
bool pe_use_this_firmware(const uint8_t* blob, uint64_t blob_size, std::span<const uint8_t> hwids,
                          const hwids_entry* hwids_match, size_t section_index);

// For an image already in memory (such as an addon the firmware loaded): the uki_section_names
// of the whole table. Sections are bounded by the smaller of SizeOfImage and image.size().
// EFI_LOAD_ERROR on a header fault.
efi_status pe_memory_locate_sections(std::span<const uint8_t> image,
                                     std::span<located_section, UKI_SECTION_COUNT> out_sections);

// For a PE file read into a buffer: the uki_section_names of the whole table; ".dtbauto" and
// ".efifw" are never located, and a section whose raw data does not lie inside the buffer is
// cleared to all zero. EFI_LOAD_ERROR on a header fault.
efi_status pe_buffer_locate_sections(std::span<const uint8_t> buffer,
                                     std::span<located_section, UKI_SECTION_COUNT> out_sections);

// Headers in the profile part that starts at start (a ".profile" header of the table), up to the
// next ".profile" header or the end of the table.
size_t pe_section_table_find_profile_length(const pe_section_header* section_table, size_t n_section_table,
                                            const pe_section_header* start);

// Locates the uki_section_names of one part of the table: profile UINT32_MAX is the base part
// (before the first ".profile"), any other value the profile of that number (its ".profile"
// header included). EFI_NOT_FOUND when the part does not exist; the array keeps what it holds.
efi_status pe_locate_profile_sections(const pe_section_header* section_table, size_t n_section_table, uint32_t profile,
                                      uint64_t validate_base, uint64_t size_bound,
                                      std::span<located_section, UKI_SECTION_COUNT> out_sections);
