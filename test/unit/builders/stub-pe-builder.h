// Builds small PE32+ (or PE32) images in memory: valid and self-consistent by default, as a file
// or laid out as a loader maps it, so a test changes only the field under test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pe.h"

struct pe_builder_section {
  std::string name;  // at most 8 bytes; exactly 8 leaves the header name without a NUL
  std::vector<uint8_t> data;
  uint32_t characteristics = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ;
  // Header fields as written. Unset ones follow the layout; a set one changes only that field,
  // the data still lies where the layout put it.
  std::optional<uint32_t> virtual_size;         // layout: data.size()
  std::optional<uint32_t> virtual_address;      // layout: after the previous section, SectionAlignment
  std::optional<uint32_t> size_of_raw_data;     // layout: data.size() rounded up to FileAlignment
  std::optional<uint32_t> pointer_to_raw_data;  // layout: after the previous section, FileAlignment
  uint32_t pointer_to_relocations = 0;
};

struct pe_builder_image {
  std::vector<pe_builder_section> sections;  // table order
  bool pe32 = false;                         // a PE32 optional header instead of PE32+
  std::optional<uint16_t> optional_magic;    // layout: the magic of the format
  uint16_t dos_magic = PE_DOS_MAGIC;
  uint32_t e_lfanew = 0x80;                // where the PE header is written
  std::optional<uint32_t> e_lfanew_field;  // what the DOS header claims, if not e_lfanew
  uint32_t signature = PE_SIGNATURE;
  uint16_t machine = IMAGE_FILE_MACHINE_AMD64;
  std::optional<uint16_t> number_of_sections;       // layout: sections.size()
  std::optional<uint16_t> size_of_optional_header;  // layout: the full header of the format
  uint32_t number_of_rva_and_sizes = PE_NUMBEROF_DIRECTORY_ENTRIES;
  std::optional<uint32_t> size_of_image;  // layout: the end of the last section, SectionAlignment
  std::array<pe_data_directory_entry, PE_NUMBEROF_DIRECTORY_ENTRIES> data_directories{};
  uint32_t section_alignment = 0x1000;
  uint32_t file_alignment = 0x200;
  uint32_t reserved_section_headers = 0;  // zeroed header room after the table
  std::optional<size_t> file_size;        // cut the file (or the loaded image) short here
  uint16_t major_image_version = 1;
  uint16_t dll_characteristics = 0;
  std::optional<uint32_t> address_of_entry_point;  // layout: the first code section's address
  std::optional<uint32_t> size_of_headers;         // layout: the headers' end, FileAlignment
};

// Ways to break the default image, one field (or one cut) each.
enum class pe_builder_fault {
  bad_dos_magic,
  short_e_lfanew,     // the PE header at 0x20, inside the DOS header
  e_lfanew_past_end,  // the DOS header points beyond the file
  bad_signature,
  foreign_machine,  // i386
  compat_machine,   // machine 0
  zero_sections,
  bad_optional_magic,
  pe32,                       // a complete PE32 optional header (which is acceptable)
  short_optional_header,      // SizeOfOptionalHeader one below the minimum of its format
  few_data_directories,       // NumberOfRvaAndSizes 5
  truncated_headers,          // the file ends inside the optional header
  section_table_past_end,     // NumberOfSections 0xffff
  section_past_image_end,     // the last section's VirtualSize reaches past SizeOfImage
  overlapping_sections,       // the second section at the first one's VirtualAddress
  absurd_section_size,        // the second section with every size and offset near 4 GiB
  size_of_image_beyond_file,  // SizeOfImage larger than what is present
};

struct pe_builder_fault_name {
  pe_builder_fault fault;
  const char* name;
};
inline constexpr pe_builder_fault_name PE_BUILDER_FAULTS[] = {
    {pe_builder_fault::bad_dos_magic, "bad DOS magic"},
    {pe_builder_fault::short_e_lfanew, "short e_lfanew"},
    {pe_builder_fault::e_lfanew_past_end, "e_lfanew past the end"},
    {pe_builder_fault::bad_signature, "bad PE signature"},
    {pe_builder_fault::foreign_machine, "foreign machine"},
    {pe_builder_fault::compat_machine, "compatibility machine"},
    {pe_builder_fault::zero_sections, "zero sections"},
    {pe_builder_fault::bad_optional_magic, "bad optional header magic"},
    {pe_builder_fault::pe32, "PE32 instead of PE32+"},
    {pe_builder_fault::short_optional_header, "short optional header"},
    {pe_builder_fault::few_data_directories, "five data directories"},
    {pe_builder_fault::truncated_headers, "truncated headers"},
    {pe_builder_fault::section_table_past_end, "section table past the end"},
    {pe_builder_fault::section_past_image_end, "section past the image end"},
    {pe_builder_fault::overlapping_sections, "overlapping sections"},
    {pe_builder_fault::absurd_section_size, "absurd section size"},
    {pe_builder_fault::size_of_image_beyond_file, "SizeOfImage beyond the file"},
};

// ".text" (code), ".sbat", ".kivar", ".osrel", ".cmdline", as a stub with payload looks.
pe_builder_image pe_builder_default_image();

pe_builder_section pe_builder_text_section(std::string name, std::string_view contents);

// Code for a kernel's entry that hands its call on to a host function: movabs rax, target;
// jmp rax, then int3 up to size bytes. The host function sees the caller's arguments unchanged.
std::vector<uint8_t> pe_builder_jump_code(const void* target, size_t size = 0x200);

// Appends a ".profile" section with profile_text, then the profile's own sections.
void pe_builder_add_profile(pe_builder_image* image, std::string_view profile_text,
                            std::vector<pe_builder_section> sections);

void pe_builder_apply_fault(pe_builder_image* image, pe_builder_fault fault);

// The section headers exactly as the build writes them.
std::vector<pe_section_header> pe_builder_headers(const pe_builder_image& image);
// Offset of the section table in the file and in the loaded image.
size_t pe_builder_section_table_offset(const pe_builder_image& image);

// The image as a file.
std::vector<uint8_t> pe_builder_build(const pe_builder_image& image);
// The image as loaded: the file's headers at 0 and each section's data at its layout address,
// in a buffer as large as the layout's SizeOfImage (whatever the header claims).
std::vector<uint8_t> pe_builder_build_loaded(const pe_builder_image& image);

// Fuzzer mutations of a built file: three bytes per patch, a little-endian 16-bit offset (taken
// modulo the file's length) and the byte written there. A non-empty file is required.
void pe_builder_apply_patches(std::vector<uint8_t>* bytes, std::span<const uint8_t> patches);

pe_builder_section* pe_builder_find_section(pe_builder_image* image, std::string_view name);
