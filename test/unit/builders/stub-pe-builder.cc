// PE fixture builder: the layout first (where headers, table and section data go), then the
// bytes, with every override applied to its field only.
#include "test/unit/builders/stub-pe-builder.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t OPTIONAL_HEADER_OFFSET = offsetof(pe_image_headers64, OptionalHeader);

uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

struct pe_builder_plan {
  uint16_t size_of_optional_header = 0;
  size_t table_offset = 0;
  uint32_t size_of_headers = 0;
  uint32_t layout_size_of_image = 0;
  std::vector<pe_section_header> headers;
  std::vector<uint64_t> data_offsets;    // where each section's data is written in the file
  std::vector<uint64_t> data_addresses;  // where it is written in the loaded image
  uint64_t file_end = 0;
};

pe_builder_plan plan_image(const pe_builder_image& image) {
  pe_builder_plan p;
  const size_t full_optional = image.pe32 ? sizeof(pe_optional_header32) : sizeof(pe_optional_header64);
  p.size_of_optional_header = image.size_of_optional_header.value_or(static_cast<uint16_t>(full_optional));
  p.table_offset = image.e_lfanew + OPTIONAL_HEADER_OFFSET + p.size_of_optional_header;
  const uint64_t headers_end = std::max<uint64_t>(
      image.e_lfanew + OPTIONAL_HEADER_OFFSET + full_optional,
      p.table_offset + (image.sections.size() + image.reserved_section_headers) * sizeof(pe_section_header));
  p.size_of_headers = static_cast<uint32_t>(align_up(headers_end, image.file_alignment));

  uint64_t file_cursor = p.size_of_headers;
  uint64_t address_cursor = align_up(p.size_of_headers, image.section_alignment);
  uint64_t image_end = address_cursor;
  for (const auto& s : image.sections) {
    pe_section_header h{};
    std::memcpy(h.Name, s.name.data(), std::min(s.name.size(), sizeof(h.Name)));
    const uint64_t raw_size = align_up(s.data.size(), image.file_alignment);
    const uint64_t raw_offset = s.data.empty() ? 0 : file_cursor;
    h.VirtualSize = s.virtual_size.value_or(static_cast<uint32_t>(s.data.size()));
    h.VirtualAddress = s.virtual_address.value_or(static_cast<uint32_t>(address_cursor));
    h.SizeOfRawData = s.size_of_raw_data.value_or(static_cast<uint32_t>(raw_size));
    h.PointerToRawData = s.pointer_to_raw_data.value_or(static_cast<uint32_t>(raw_offset));
    h.PointerToRelocations = s.pointer_to_relocations;
    h.Characteristics = s.characteristics;
    p.headers.push_back(h);
    p.data_offsets.push_back(file_cursor);
    p.data_addresses.push_back(address_cursor);
    file_cursor += raw_size;
    image_end = address_cursor + s.data.size();
    address_cursor += align_up(std::max<uint64_t>(s.data.size(), 1), image.section_alignment);
  }
  p.layout_size_of_image = static_cast<uint32_t>(align_up(image_end, image.section_alignment));
  p.file_end = file_cursor;
  return p;
}

template <typename T>
void put(std::vector<uint8_t>* bytes, size_t offset, const T& value) {
  if (offset >= bytes->size())
    return;
  std::memcpy(bytes->data() + offset, &value, std::min(sizeof(T), bytes->size() - offset));
}

template <typename Optional>
void fill_optional_header(const pe_builder_image& image, const pe_builder_plan& p, uint32_t size_of_image,
                          Optional* o) {
  o->SizeOfImage = size_of_image;
  o->SizeOfHeaders = image.size_of_headers.value_or(p.size_of_headers);
  o->SectionAlignment = image.section_alignment;
  o->FileAlignment = image.file_alignment;
  o->Subsystem = IMAGE_SUBSYSTEM_EFI_APPLICATION;
  o->MajorImageVersion = image.major_image_version;
  o->DllCharacteristics = image.dll_characteristics;
  o->NumberOfRvaAndSizes = image.number_of_rva_and_sizes;
  for (size_t i = 0; i < PE_NUMBEROF_DIRECTORY_ENTRIES; i++)
    o->DataDirectory[i] = image.data_directories[i];
  for (size_t i = 0; i < image.sections.size(); i++) {
    const auto& s = image.sections[i];
    if ((s.characteristics & IMAGE_SCN_CNT_CODE) != 0) {
      if (o->SizeOfCode == 0) {
        o->BaseOfCode = p.headers[i].VirtualAddress;
        o->AddressOfEntryPoint = p.headers[i].VirtualAddress;
      }
      o->SizeOfCode += p.headers[i].SizeOfRawData;
    } else {
      o->SizeOfInitializedData += p.headers[i].SizeOfRawData;
    }
  }
  if (image.address_of_entry_point)
    o->AddressOfEntryPoint = *image.address_of_entry_point;
}

}  // namespace

pe_builder_image pe_builder_default_image() {
  pe_builder_image image;
  pe_builder_section text;
  text.name = ".text";
  text.data = {0x31, 0xc0, 0xc3};  // xor eax, eax; ret
  text.characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
  image.sections.push_back(text);
  image.sections.push_back(pe_builder_text_section(".sbat", "sbat,1,SBAT Version,sbat,1,https://example.org/\n"));
  image.sections.push_back(pe_builder_text_section(".kivar", "MZ kernel image"));
  image.sections.push_back(pe_builder_text_section(".osrel", "ID=corvane\n"));
  image.sections.push_back(pe_builder_text_section(".cmdline", "quiet splash"));
  return image;
}

pe_builder_section pe_builder_text_section(std::string name, std::string_view contents) {
  pe_builder_section s;
  s.name = std::move(name);
  s.data.assign(contents.begin(), contents.end());
  return s;
}

std::vector<uint8_t> pe_builder_jump_code(const void* target, size_t size) {
  std::vector<uint8_t> code(size, 0xcc);
  const uint64_t address = reinterpret_cast<uintptr_t>(target);
  code[0] = 0x48;
  code[1] = 0xb8;
  std::memcpy(&code[2], &address, sizeof(address));
  code[10] = 0xff;
  code[11] = 0xe0;
  return code;
}

void pe_builder_add_profile(pe_builder_image* image, std::string_view profile_text,
                            std::vector<pe_builder_section> sections) {
  image->sections.push_back(pe_builder_text_section(".profile", profile_text));
  for (auto& s : sections)
    image->sections.push_back(std::move(s));
}

void pe_builder_apply_fault(pe_builder_image* image, pe_builder_fault fault) {
  const size_t n = image->sections.size();
  switch (fault) {
  case pe_builder_fault::bad_dos_magic:
    image->dos_magic = 0x4d5a;  // "ZM"
    break;
  case pe_builder_fault::short_e_lfanew:
    image->e_lfanew = 0x20;
    break;
  case pe_builder_fault::e_lfanew_past_end:
    image->e_lfanew_field = 0xffffff00;
    break;
  case pe_builder_fault::bad_signature:
    image->signature = 0x00014550;  // "PE\1\0"
    break;
  case pe_builder_fault::foreign_machine:
    image->machine = IMAGE_FILE_MACHINE_I386;
    break;
  case pe_builder_fault::compat_machine:
    image->machine = IMAGE_FILE_MACHINE_UNKNOWN;
    break;
  case pe_builder_fault::zero_sections:
    image->number_of_sections = 0;
    break;
  case pe_builder_fault::bad_optional_magic:
    image->optional_magic = 0x30b;
    break;
  case pe_builder_fault::pe32:
    image->pe32 = true;
    break;
  case pe_builder_fault::short_optional_header:
    image->size_of_optional_header = static_cast<uint16_t>(image->pe32 ? 143 : 159);
    break;
  case pe_builder_fault::few_data_directories:
    image->number_of_rva_and_sizes = 5;
    break;
  case pe_builder_fault::truncated_headers:
    image->file_size = image->e_lfanew + OPTIONAL_HEADER_OFFSET + 100;
    break;
  case pe_builder_fault::section_table_past_end:
    image->number_of_sections = 0xffff;
    break;
  case pe_builder_fault::section_past_image_end:
    if (n > 0)
      image->sections[n - 1].virtual_size = static_cast<uint32_t>(image->sections[n - 1].data.size() + 0x10000);
    break;
  case pe_builder_fault::overlapping_sections:
    if (n > 1)
      image->sections[1].virtual_address = pe_builder_headers(*image)[0].VirtualAddress;
    break;
  case pe_builder_fault::absurd_section_size:
    if (n > 1) {
      image->sections[1].virtual_address = 0xfffff000;
      image->sections[1].virtual_size = 0xffffffff;
      image->sections[1].size_of_raw_data = 0xffffffff;
      image->sections[1].pointer_to_raw_data = 0xfffffe00;
    }
    break;
  case pe_builder_fault::size_of_image_beyond_file: {
    const pe_builder_plan p = plan_image(*image);
    image->size_of_image = p.layout_size_of_image + 0x100000;
    break;
  }
  }
}

std::vector<pe_section_header> pe_builder_headers(const pe_builder_image& image) {
  return plan_image(image).headers;
}

size_t pe_builder_section_table_offset(const pe_builder_image& image) {
  return plan_image(image).table_offset;
}

std::vector<uint8_t> pe_builder_build(const pe_builder_image& image) {
  const pe_builder_plan p = plan_image(image);
  std::vector<uint8_t> bytes(p.file_end, 0);
  const uint32_t size_of_image = image.size_of_image.value_or(p.layout_size_of_image);

  const size_t pe_at = image.e_lfanew;
  put(&bytes, pe_at, image.signature);
  pe_file_header file_header{};
  file_header.Machine = image.machine;
  file_header.NumberOfSections = image.number_of_sections.value_or(static_cast<uint16_t>(image.sections.size()));
  file_header.SizeOfOptionalHeader = p.size_of_optional_header;
  file_header.Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LARGE_ADDRESS_AWARE;
  put(&bytes, pe_at + offsetof(pe_image_headers64, FileHeader), file_header);
  if (image.pe32) {
    pe_optional_header32 o{};
    o.Magic = PE_OPTIONAL_HEADER32_MAGIC;
    o.ImageBase = 0x400000;
    fill_optional_header(image, p, size_of_image, &o);
    put(&bytes, pe_at + OPTIONAL_HEADER_OFFSET, o);
  } else {
    pe_optional_header64 o{};
    o.Magic = PE_OPTIONAL_HEADER64_MAGIC;
    o.ImageBase = 0x140000000;
    fill_optional_header(image, p, size_of_image, &o);
    put(&bytes, pe_at + OPTIONAL_HEADER_OFFSET, o);
  }
  if (image.optional_magic)
    put(&bytes, pe_at + OPTIONAL_HEADER_OFFSET, *image.optional_magic);
  for (size_t i = 0; i < p.headers.size(); i++)
    put(&bytes, p.table_offset + i * sizeof(pe_section_header), p.headers[i]);
  for (size_t i = 0; i < image.sections.size(); i++) {
    const auto& data = image.sections[i].data;
    if (!data.empty())
      std::memcpy(bytes.data() + p.data_offsets[i], data.data(), data.size());
  }
  // Last, so a PE header placed inside the DOS header cannot overwrite these two fields.
  put(&bytes, 0, image.dos_magic);
  put(&bytes, offsetof(pe_dos_header, e_lfanew), image.e_lfanew_field.value_or(image.e_lfanew));

  if (image.file_size && *image.file_size < bytes.size())
    bytes.resize(*image.file_size);
  return bytes;
}

std::vector<uint8_t> pe_builder_build_loaded(const pe_builder_image& image) {
  const pe_builder_plan p = plan_image(image);
  pe_builder_image whole = image;
  whole.file_size = std::nullopt;
  const std::vector<uint8_t> file = pe_builder_build(whole);
  std::vector<uint8_t> loaded(std::max<size_t>(p.layout_size_of_image, p.size_of_headers), 0);
  std::memcpy(loaded.data(), file.data(), std::min<size_t>(p.size_of_headers, file.size()));
  for (size_t i = 0; i < image.sections.size(); i++) {
    const auto& data = image.sections[i].data;
    if (!data.empty())
      std::memcpy(loaded.data() + p.data_addresses[i], data.data(), data.size());
  }
  if (image.file_size && *image.file_size < loaded.size())
    loaded.resize(*image.file_size);
  return loaded;
}

pe_builder_section* pe_builder_find_section(pe_builder_image* image, std::string_view name) {
  for (auto& s : image->sections)
    if (s.name == name)
      return &s;
  return nullptr;
}

void pe_builder_apply_patches(std::vector<uint8_t>* bytes, std::span<const uint8_t> patches) {
  for (size_t i = 0; i + 3 <= patches.size(); i += 3)
    (*bytes)[(size_t{patches[i]} | size_t{patches[i + 1]} << 8) % bytes->size()] = patches[i + 2];
}
