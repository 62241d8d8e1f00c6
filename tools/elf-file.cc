// ELF file view: every offset and size taken from the file is checked before it is used, with
// the "size > total - offset after offset <= total" form so that no sum can wrap.
#include "tools/elf-file.h"

#include <cstring>

namespace {

bool range_ok(uint64_t total, uint64_t offset, uint64_t size) {
  return offset <= total && size <= total - offset;
}

template <typename T>
T read_at(std::span<const uint8_t> bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// A NUL-terminated name inside a string table; false when it runs off the table.
bool string_at(std::span<const uint8_t> table, uint64_t offset, std::string* out) {
  if (offset >= table.size())
    return false;
  const uint8_t* start = table.data() + offset;
  const void* nul = std::memchr(start, 0, table.size() - offset);
  if (nul == nullptr)
    return false;
  out->assign(reinterpret_cast<const char*>(start), static_cast<size_t>(static_cast<const uint8_t*>(nul) - start));
  return true;
}

bool fail(std::string* out_error, std::string message) {
  *out_error = std::move(message);
  return false;
}

}  // namespace

bool elf_file_parse(std::span<const uint8_t> bytes, elf_file* out_elf, std::string* out_error) {
  elf_file elf;
  elf.bytes = bytes;
  if (bytes.size() < sizeof(elf64_header))
    return fail(out_error, "not an ELF file: shorter than an ELF header");
  elf.header = read_at<elf64_header>(bytes, 0);
  const uint8_t* id = elf.header.e_ident;
  if (id[EI_MAG0] != ELFMAG0 || id[EI_MAG1] != ELFMAG1 || id[EI_MAG2] != ELFMAG2 || id[EI_MAG3] != ELFMAG3)
    return fail(out_error, "not an ELF file: bad magic");
  if (id[EI_CLASS] != ELFCLASS64 || id[EI_DATA] != ELFDATA2LSB)
    return fail(out_error, "not a 64-bit little-endian ELF file");
  if (elf.header.e_machine != EM_X86_64)
    return fail(out_error, "not an x86-64 ELF file");

  if (elf.header.e_phnum != 0) {
    if (elf.header.e_phentsize != sizeof(elf64_program_header))
      return fail(out_error, "unexpected program header size");
    uint64_t size = uint64_t{elf.header.e_phnum} * sizeof(elf64_program_header);
    if (!range_ok(bytes.size(), elf.header.e_phoff, size))
      return fail(out_error, "program header table outside the file");
    for (uint16_t i = 0; i < elf.header.e_phnum; i++)
      elf.segments.push_back(
          read_at<elf64_program_header>(bytes, elf.header.e_phoff + i * sizeof(elf64_program_header)));
    for (const elf64_program_header& ph : elf.segments) {
      if (ph.p_filesz > ph.p_memsz)
        return fail(out_error, "a segment's file size exceeds its memory size");
      if (ph.p_filesz != 0 && !range_ok(bytes.size(), ph.p_offset, ph.p_filesz))
        return fail(out_error, "a segment lies outside the file");
    }
  }

  if (elf.header.e_shnum != 0) {
    if (elf.header.e_shentsize != sizeof(elf64_section_header))
      return fail(out_error, "unexpected section header size");
    uint64_t size = uint64_t{elf.header.e_shnum} * sizeof(elf64_section_header);
    if (!range_ok(bytes.size(), elf.header.e_shoff, size))
      return fail(out_error, "section header table outside the file");
    if (elf.header.e_shstrndx >= elf.header.e_shnum)
      return fail(out_error, "section name table index out of range");
    std::vector<elf64_section_header> headers;
    for (uint16_t i = 0; i < elf.header.e_shnum; i++) {
      elf64_section_header sh =
          read_at<elf64_section_header>(bytes, elf.header.e_shoff + i * sizeof(elf64_section_header));
      if (sh.sh_type != SHT_NOBITS && sh.sh_type != SHT_NULL && !range_ok(bytes.size(), sh.sh_offset, sh.sh_size))
        return fail(out_error, "section " + std::to_string(i) + " lies outside the file");
      headers.push_back(sh);
    }
    const elf64_section_header& names = headers[elf.header.e_shstrndx];
    std::span<const uint8_t> name_table = bytes.subspan(names.sh_offset, names.sh_size);
    for (uint16_t i = 0; i < elf.header.e_shnum; i++) {
      elf_file_section section{{}, headers[i]};
      if (i != 0 && !string_at(name_table, headers[i].sh_name, &section.name))
        return fail(out_error, "section " + std::to_string(i) + " has a bad name");
      elf.sections.push_back(std::move(section));
    }
  }

  if (const elf_file_section* symtab = elf_file_find_section(elf, ".symtab"); symtab != nullptr) {
    const elf64_section_header& sh = symtab->header;
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(elf64_symbol) || sh.sh_size % sizeof(elf64_symbol) != 0)
      return fail(out_error, "malformed .symtab");
    if (sh.sh_link == 0 || sh.sh_link >= elf.sections.size() || elf.sections[sh.sh_link].header.sh_type != SHT_STRTAB)
      return fail(out_error, ".symtab has no string table");
    std::span<const uint8_t> strings = elf_file_section_data(elf, elf.sections[sh.sh_link]);
    for (uint64_t offset = 0; offset < sh.sh_size; offset += sizeof(elf64_symbol)) {
      elf_file_symbol symbol{{}, read_at<elf64_symbol>(bytes, sh.sh_offset + offset)};
      if (!string_at(strings, symbol.symbol.st_name, &symbol.name))
        return fail(out_error, "a symbol has a bad name");
      elf.symbols.push_back(std::move(symbol));
    }
  }

  *out_elf = std::move(elf);
  return true;
}

const elf_file_section* elf_file_find_section(const elf_file& elf, std::string_view name) {
  for (const elf_file_section& section : elf.sections) {
    if (section.header.sh_type != SHT_NULL && section.name == name)
      return &section;
  }
  return nullptr;
}

std::span<const uint8_t> elf_file_section_data(const elf_file& elf, const elf_file_section& section) {
  if (section.header.sh_type == SHT_NOBITS || section.header.sh_type == SHT_NULL)
    return {};
  return elf.bytes.subspan(section.header.sh_offset, section.header.sh_size);
}

const elf_file_symbol* elf_file_find_symbol(const elf_file& elf, std::string_view name) {
  for (const elf_file_symbol& symbol : elf.symbols) {
    if (symbol.name == name && symbol.symbol.st_shndx != SHN_UNDEF)
      return &symbol;
  }
  return nullptr;
}

bool elf_file_relocations(const elf_file& elf, const elf_file_section& section, std::vector<elf64_rela>* out_entries,
                          std::string* out_error) {
  const elf64_section_header& sh = section.header;
  if (sh.sh_type != SHT_RELA || sh.sh_entsize != sizeof(elf64_rela) || sh.sh_size % sizeof(elf64_rela) != 0)
    return fail(out_error, "malformed relocation section " + section.name);
  std::span<const uint8_t> data = elf_file_section_data(elf, section);
  std::vector<elf64_rela> entries;
  for (uint64_t offset = 0; offset < data.size(); offset += sizeof(elf64_rela))
    entries.push_back(read_at<elf64_rela>(data, offset));
  *out_entries = std::move(entries);
  return true;
}
