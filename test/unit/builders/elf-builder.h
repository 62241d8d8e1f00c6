// Builds small x86-64 ELF images in memory, shaped like a static position-independent link:
// valid by default, so a test changes only the field under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/elf.h"

struct elf_builder_section {
  std::string name;
  uint32_t type = SHT_PROGBITS;
  uint64_t flags = SHF_ALLOC;
  uint64_t address = 0;
  std::vector<uint8_t> data;  // contents, for every type but SHT_NOBITS
  uint64_t nobits_size = 0;   // memory size of an SHT_NOBITS section
  uint64_t entsize = 0;
};

struct elf_builder_image {
  uint16_t type = ET_DYN;
  uint16_t machine = EM_X86_64;
  uint64_t entry = 0;
  std::vector<elf_builder_section> sections;  // header order, after the null section
  // Written as ".rela.dyn" (allocated SHT_RELA) at rela_address.
  std::vector<elf64_rela> relocations;
  uint64_t rela_address = 0;
  // Written as ".dynamic" at dynamic_address: DT_RELA, DT_RELASZ and DT_RELAENT for the
  // relocations, then these entries, then DT_NULL.
  std::vector<elf64_dyn> dynamic;
  uint64_t dynamic_address = 0;
};

// The default image. ELF addresses (no header room is needed below .text):
//   0x100 .note.build  0x200 .dynsym  0x218 .dynstr  0x220 .gnu.hash  0x300 .rela.dyn
//   0x1000 .text (entry 0x1010)  0x2000 .rodata  0x3000 .data (0x1010 bytes, pointers at
//   0x3000 0x3008 0x3ff8 0x4008)  0x4010 .dynamic  0x4100 .bss (0x300, NOBITS)
//   0x5000 .sbat  0x6000 .cvmagic; plus a non-allocated .comment.
elf_builder_image elf_builder_default_image();

// Serialises the image: ELF header, one PT_LOAD per allocated section plus PT_DYNAMIC, section
// contents, a generated .shstrtab and the section header table.
std::vector<uint8_t> elf_builder_build(const elf_builder_image& image);

elf_builder_section* elf_builder_find_section(elf_builder_image* image, const std::string& name);
