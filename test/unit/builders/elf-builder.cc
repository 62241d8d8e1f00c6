// In-memory ELF images for the converter tests.
#include "test/unit/builders/elf-builder.h"

#include <cstring>

namespace {

constexpr uint64_t FILE_DATA_ALIGNMENT = 16;

// Pads the text with zeros up to size. The text must not be longer than size, because the copy
// takes its full length without a check.
std::vector<uint8_t> bytes_of_text(const char* text, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  std::memcpy(bytes.data(), text, std::strlen(text));
  return bytes;
}

template <typename T>
void append_struct(std::vector<uint8_t>* out, const T& value) {
  // Remembers the position as an index, because resize may move the buffer. The raw byte copy
  // requires T to be trivially copyable.
  const size_t at = out->size();
  out->resize(at + sizeof(T));
  std::memcpy(out->data() + at, &value, sizeof(T));
}

void put_u64(std::vector<uint8_t>* bytes, size_t offset, uint64_t value) {
  std::memcpy(bytes->data() + offset, &value, sizeof(value));
}

// Rounds the size up to the next multiple and fills with zeros: 70 bytes at alignment 16 become
// 80, while 80 stay 80.
void align_size(std::vector<uint8_t>* bytes, uint64_t alignment) {
  bytes->resize((bytes->size() + alignment - 1) / alignment * alignment, 0);
}

}  // namespace

// Lays out a small valid image whose addresses depend on each other: the entry 0x1010 lies inside
// .text, and the relocations further down name fixed addresses in .rodata, .data and .bss. Moving
// or resizing a section means checking these again.
elf_builder_image elf_builder_default_image() {
  elf_builder_image image;
  image.entry = 0x1010;

  elf_builder_section note{".note.build", SHT_NOTE, SHF_ALLOC, 0x100, std::vector<uint8_t>(0x18, 0x4e), 0, 0};
  elf_builder_section dynsym{".dynsym", SHT_DYNSYM, SHF_ALLOC, 0x200, std::vector<uint8_t>(24, 0), 0, 24};
  elf_builder_section dynstr{".dynstr", SHT_STRTAB, SHF_ALLOC, 0x218, std::vector<uint8_t>(1, 0), 0, 0};
  elf_builder_section gnu_hash{".gnu.hash", SHT_GNU_HASH, SHF_ALLOC, 0x220, std::vector<uint8_t>(0x1c, 0), 0, 0};

  elf_builder_section text{
      ".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x1000, std::vector<uint8_t>(0x80, 0xcc), 0, 0};
  elf_builder_section rodata{".rodata", SHT_PROGBITS, SHF_ALLOC, 0x2000, bytes_of_text("corvane rodata", 0x40), 0, 0};

  // The linker leaves relocated words as it likes; fill them with a pattern the converter must
  // overwrite.
  elf_builder_section data{".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0x3000, std::vector<uint8_t>(0x1010, 0x5a), 0,
                           0};
  // The offsets of the four words that the relocations patch, relative to 0x3000. The last one,
  // 0x1008, lies on the second page of .data.
  for (size_t at : {0x0u, 0x8u, 0xff8u, 0x1008u})
    put_u64(&data.data, at, 0xa5a5a5a5a5a5a5a5u);
  elf_builder_section bss{".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x4100, {}, 0x300, 0};

  elf_builder_section sbat{".sbat",
                           SHT_PROGBITS,
                           SHF_ALLOC,
                           0x5000,
                           bytes_of_text("sbat,1,SBAT Version,sbat,1,https://example.invalid/sbat\n", 0x3a),
                           0,
                           0};
  elf_builder_section cvmagic{
      ".cvmagic", SHT_PROGBITS, SHF_ALLOC, 0x6000, bytes_of_text("#### LoaderInfo: corvane-stub 1 ####", 0x25), 0, 0};
  // Has no SHF_ALLOC and no address, so the build gives it a section header but no program header.
  elf_builder_section comment{".comment", SHT_PROGBITS, 0, 0, bytes_of_text("test linker", 12), 0, 1};

  image.sections = {note, dynsym, dynstr, gnu_hash, text, rodata, data, bss, sbat, cvmagic, comment};
  image.rela_address = 0x300;
  image.relocations = {
      {0x3000, elf64_r_info(0, R_X86_64_RELATIVE), 0x2000},  // .data -> .rodata
      {0x3008, elf64_r_info(0, R_X86_64_RELATIVE), 0x1010},  // .data -> the entry
      {0x3ff8, elf64_r_info(0, R_X86_64_RELATIVE), 0x4400},  // .data -> one past the end of .bss
      {0x0, elf64_r_info(0, R_X86_64_NONE), 0},              // ignored
      {0x4008, elf64_r_info(0, R_X86_64_RELATIVE), 0x3ff8},  // .data -> .data, on the next page
  };
  // Directly behind .data, which ends at 0x3000 + 0x1010. Four entries of 16 bytes end at 0x4050,
  // and a table of up to 15 entries fits before .bss at 0x4100.
  image.dynamic_address = 0x4010;
  return image;
}

// Returns the first match or null. The pointer goes into the image's vector, so adding or removing
// sections can invalidate it.
elf_builder_section* elf_builder_find_section(elf_builder_image* image, const std::string& name) {
  for (auto& s : image->sections)
    if (s.name == name)
      return &s;
  return nullptr;
}

// Writes the file in the order ELF header, program headers, section data, section headers. It
// works on a copy of the sections, to which it adds .rela.dyn, .dynamic and .shstrtab, so the
// caller's image can be changed and built again.
std::vector<uint8_t> elf_builder_build(const elf_builder_image& image) {
  std::vector<elf_builder_section> sections = image.sections;

  elf_builder_section rela{".rela.dyn", SHT_RELA, SHF_ALLOC, image.rela_address, {}, 0, sizeof(elf64_rela)};
  for (const auto& r : image.relocations)
    append_struct(&rela.data, r);
  sections.push_back(rela);

  elf_builder_section dynamic{".dynamic", SHT_DYNAMIC, SHF_ALLOC | SHF_WRITE, image.dynamic_address,
                              {},         0,           sizeof(elf64_dyn)};
  std::vector<elf64_dyn> entries = {
      {DT_RELA, {image.rela_address}},
      {DT_RELASZ, {image.relocations.size() * sizeof(elf64_rela)}},
      {DT_RELAENT, {sizeof(elf64_rela)}},
  };
  // Extra entries go between the three standard ones and DT_NULL, because a reader stops at
  // DT_NULL and would not see anything after it.
  entries.insert(entries.end(), image.dynamic.begin(), image.dynamic.end());
  entries.push_back({DT_NULL, {0}});
  for (const auto& d : entries)
    append_struct(&dynamic.data, d);
  sections.push_back(dynamic);

  elf_builder_section shstrtab{".shstrtab", SHT_STRTAB, 0, 0, {0}, 0, 0};
  std::vector<uint32_t> name_offsets;
  sections.push_back(shstrtab);
  // This reference is taken after the last push_back; growing the vector later would leave it
  // dangling.
  auto& names = sections.back().data;
  for (const auto& s : sections) {
    // The table already holds one zero byte, so that offset 0 is the empty name. The first name in
    // the default image, .note.build, gets offset 1, and .dynsym follows at 1 + 12 = 13.
    name_offsets.push_back(static_cast<uint32_t>(names.size()));
    names.insert(names.end(), s.name.begin(), s.name.end());
    names.push_back(0);
  }

  size_t load_count = 0;
  for (const auto& s : sections)
    if ((s.flags & SHF_ALLOC) != 0)
      ++load_count;
  // One extra slot for PT_DYNAMIC: the default image has 12 allocated sections and so 13 headers.
  // This holds only while the added .dynamic is the sole SHT_DYNAMIC section, since each one
  // writes a second header below.
  const size_t phnum = load_count + 1;

  // Reserves the space for both kinds of header first, because the file offsets of the section
  // data depend on its size. The contents are filled in once those offsets are known.
  std::vector<uint8_t> out(sizeof(elf64_header) + phnum * sizeof(elf64_program_header), 0);
  std::vector<uint64_t> offsets;
  for (const auto& s : sections) {
    align_size(&out, FILE_DATA_ALIGNMENT);
    offsets.push_back(out.size());
    if (s.type != SHT_NOBITS)
      out.insert(out.end(), s.data.begin(), s.data.end());
  }
  align_size(&out, 8);
  const uint64_t shoff = out.size();

  // ELF keeps index 0 for an empty section header, so sections[i] has table index i + 1. This is
  // why e_shnum is one more than the number of sections, and why the last section's index equals
  // that number.
  elf64_section_header null_header{};
  append_struct(&out, null_header);
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    elf64_section_header sh{};
    sh.sh_name = name_offsets[i];
    sh.sh_type = s.type;
    sh.sh_flags = s.flags;
    sh.sh_addr = s.address;
    sh.sh_offset = offsets[i];
    // A NOBITS section takes no bytes in the file, so its size comes from its own field and not
    // from the empty data vector.
    sh.sh_size = s.type == SHT_NOBITS ? s.nobits_size : s.data.size();
    sh.sh_addralign = (s.flags & SHF_ALLOC) != 0 ? 8 : 1;
    sh.sh_entsize = s.entsize;
    append_struct(&out, sh);
  }

  size_t ph_at = sizeof(elf64_header);
  auto add_program_header = [&](const elf64_program_header& ph) {
    std::memcpy(out.data() + ph_at, &ph, sizeof(ph));
    ph_at += sizeof(ph);
  };
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    if ((s.flags & SHF_ALLOC) == 0)
      continue;
    elf64_program_header ph{};
    ph.p_type = PT_LOAD;
    ph.p_flags = PF_R | ((s.flags & SHF_WRITE) != 0 ? PF_W : 0) | ((s.flags & SHF_EXECINSTR) != 0 ? PF_X : 0);
    ph.p_offset = offsets[i];
    ph.p_vaddr = ph.p_paddr = s.address;
    ph.p_filesz = s.type == SHT_NOBITS ? 0 : s.data.size();
    ph.p_memsz = s.type == SHT_NOBITS ? s.nobits_size : s.data.size();
    ph.p_align = 0x1000;
    add_program_header(ph);
    // The dynamic table needs two headers for the same range: PT_LOAD maps it, and PT_DYNAMIC lets
    // a reader find it without the section headers.
    if (s.type == SHT_DYNAMIC) {
      ph.p_type = PT_DYNAMIC;
      ph.p_align = 8;
      add_program_header(ph);
    }
  }

  elf64_header h{};
  h.e_ident[EI_MAG0] = ELFMAG0;
  h.e_ident[EI_MAG1] = ELFMAG1;
  h.e_ident[EI_MAG2] = ELFMAG2;
  h.e_ident[EI_MAG3] = ELFMAG3;
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = image.type;
  h.e_machine = image.machine;
  h.e_version = EV_CURRENT;
  h.e_entry = image.entry;
  h.e_phoff = sizeof(elf64_header);
  h.e_shoff = shoff;
  h.e_ehsize = sizeof(elf64_header);
  h.e_phentsize = sizeof(elf64_program_header);
  h.e_phnum = static_cast<uint16_t>(phnum);
  h.e_shentsize = sizeof(elf64_section_header);
  h.e_shnum = static_cast<uint16_t>(sections.size() + 1);
  h.e_shstrndx = static_cast<uint16_t>(sections.size());  // .shstrtab is the last one
  std::memcpy(out.data(), &h, sizeof(h));
  return out;
}
