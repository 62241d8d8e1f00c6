// A bounds-checked view of a 64-bit little-endian x86-64 ELF file: its header, program headers,
// sections, symbols and RELA relocations. Every table is checked against the file once, when
// the view is made, so its users index without further checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elf.h"

inline constexpr uint16_t ELF_FILE_SHN_ABS = 0xfff1;  // absolute symbol: no section

struct elf_file_section {
  std::string name;
  elf64_section_header header;
};

struct elf_file_symbol {
  std::string name;
  elf64_symbol symbol;
};

struct elf_file {
  std::span<const uint8_t> bytes;
  elf64_header header;
  std::vector<elf64_program_header> segments;
  std::vector<elf_file_section> sections;  // by section index, the null section included
  std::vector<elf_file_symbol> symbols;    // of ".symtab", by symbol index; empty without one
};

// Parses bytes (untrusted). On success fills *out_elf, which keeps viewing bytes; on failure returns
// false with one line in *out_error.
bool elf_file_parse(std::span<const uint8_t> bytes, elf_file* out_elf, std::string* out_error);

// The first section of that name, or null.
const elf_file_section* elf_file_find_section(const elf_file& elf, std::string_view name);
// The section's bytes in the file; empty for SHT_NOBITS.
std::span<const uint8_t> elf_file_section_data(const elf_file& elf, const elf_file_section& section);
// The first defined symbol of that name, or null.
const elf_file_symbol* elf_file_find_symbol(const elf_file& elf, std::string_view name);

// The entries of one SHT_RELA section; false with *out_error when its size or entry size is off.
bool elf_file_relocations(const elf_file& elf, const elf_file_section& section, std::vector<elf64_rela>* out_entries,
                          std::string* out_error);
