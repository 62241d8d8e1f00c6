// ELF64 file structures and constants, written from the published format: what our image tools
// read from the linker's output. Definitions only, so firmware and host code can both include it.
#pragma once

#include <cstddef>
#include <cstdint>

// e_ident
inline constexpr size_t EI_NIDENT = 16;
inline constexpr size_t EI_MAG0 = 0;
inline constexpr size_t EI_MAG1 = 1;
inline constexpr size_t EI_MAG2 = 2;
inline constexpr size_t EI_MAG3 = 3;
// Check this byte before using the structures below: they fit ELFCLASS64 only.
inline constexpr size_t EI_CLASS = 4;
inline constexpr size_t EI_DATA = 5;
inline constexpr size_t EI_VERSION = 6;
inline constexpr size_t EI_OSABI = 7;
inline constexpr uint8_t ELFMAG0 = 0x7f;
inline constexpr uint8_t ELFMAG1 = 'E';
inline constexpr uint8_t ELFMAG2 = 'L';
inline constexpr uint8_t ELFMAG3 = 'F';
inline constexpr uint8_t ELFCLASS32 = 1;
inline constexpr uint8_t ELFCLASS64 = 2;
// Little-endian, the order in which an x86-64 machine can read the structures' integers directly;
// an ELFDATA2MSB file would need each one swapped.
inline constexpr uint8_t ELFDATA2LSB = 1;
inline constexpr uint8_t ELFDATA2MSB = 2;
inline constexpr uint8_t EV_CURRENT = 1;

// e_type
inline constexpr uint16_t ET_NONE = 0;
inline constexpr uint16_t ET_REL = 1;
inline constexpr uint16_t ET_EXEC = 2;
// Covers shared objects and position-independent executables alike; DF_1_PIE in DT_FLAGS_1 marks
// the latter.
inline constexpr uint16_t ET_DYN = 3;
inline constexpr uint16_t ET_CORE = 4;

// e_machine
inline constexpr uint16_t EM_386 = 3;
inline constexpr uint16_t EM_X86_64 = 62;
inline constexpr uint16_t EM_AARCH64 = 183;

// Special section indices.
inline constexpr uint16_t SHN_UNDEF = 0;
// From here up an index is a marker and not a place in the section table, so test st_shndx against
// it before indexing.
inline constexpr uint16_t SHN_LORESERVE = 0xff00;
// The real index did not fit in 16 bits: for e_shstrndx it is in sh_link of section 0, for a
// symbol in the SHT_SYMTAB_SHNDX section.
inline constexpr uint16_t SHN_XINDEX = 0xffff;

// sh_type
inline constexpr uint32_t SHT_NULL = 0;
inline constexpr uint32_t SHT_PROGBITS = 1;
inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_STRTAB = 3;
inline constexpr uint32_t SHT_RELA = 4;
inline constexpr uint32_t SHT_HASH = 5;
inline constexpr uint32_t SHT_DYNAMIC = 6;
inline constexpr uint32_t SHT_NOTE = 7;
// Takes memory but no file bytes: sh_size counts zeroed memory, so there is no content to read at
// sh_offset.
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint32_t SHT_REL = 9;
inline constexpr uint32_t SHT_DYNSYM = 11;
inline constexpr uint32_t SHT_INIT_ARRAY = 14;
inline constexpr uint32_t SHT_FINI_ARRAY = 15;
inline constexpr uint32_t SHT_PREINIT_ARRAY = 16;
inline constexpr uint32_t SHT_GROUP = 17;
inline constexpr uint32_t SHT_SYMTAB_SHNDX = 18;
// Packed relative relocations in 8-byte words: an even word is an address to relocate, an odd one
// a bitmap for the 63 words that follow.
inline constexpr uint32_t SHT_RELR = 19;
inline constexpr uint32_t SHT_GNU_HASH = 0x6ffffff6;
inline constexpr uint32_t SHT_GNU_VERDEF = 0x6ffffffd;
inline constexpr uint32_t SHT_GNU_VERNEED = 0x6ffffffe;
inline constexpr uint32_t SHT_GNU_VERSYM = 0x6fffffff;

// sh_flags
inline constexpr uint64_t SHF_WRITE = 0x1;
inline constexpr uint64_t SHF_ALLOC = 0x2;
inline constexpr uint64_t SHF_EXECINSTR = 0x4;
inline constexpr uint64_t SHF_MERGE = 0x10;
inline constexpr uint64_t SHF_STRINGS = 0x20;
inline constexpr uint64_t SHF_INFO_LINK = 0x40;
inline constexpr uint64_t SHF_TLS = 0x400;

// p_type
inline constexpr uint32_t PT_NULL = 0;
// The segments to map: p_filesz bytes come from the file and the rest up to p_memsz is zeroed.
// With 0x300 and 0x500, the last 0x200 bytes are zero.
inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t PT_DYNAMIC = 2;
inline constexpr uint32_t PT_INTERP = 3;
inline constexpr uint32_t PT_NOTE = 4;
inline constexpr uint32_t PT_PHDR = 6;
inline constexpr uint32_t PT_TLS = 7;
inline constexpr uint32_t PT_GNU_EH_FRAME = 0x6474e550;
inline constexpr uint32_t PT_GNU_STACK = 0x6474e551;
inline constexpr uint32_t PT_GNU_RELRO = 0x6474e552;

// p_flags
inline constexpr uint32_t PF_X = 0x1;
// These bits are not the section ones: PF_R | PF_X is 5, which as sh_flags would mean SHF_WRITE |
// SHF_EXECINSTR.
inline constexpr uint32_t PF_W = 0x2;
inline constexpr uint32_t PF_R = 0x4;

// d_tag
inline constexpr int64_t DT_NULL = 0;
inline constexpr int64_t DT_NEEDED = 1;
inline constexpr int64_t DT_PLTRELSZ = 2;
inline constexpr int64_t DT_PLTGOT = 3;
inline constexpr int64_t DT_HASH = 4;
inline constexpr int64_t DT_STRTAB = 5;
inline constexpr int64_t DT_SYMTAB = 6;
// Table address; DT_RELASZ is its length in bytes and DT_RELAENT the entry size, so 72 / 24 gives
// 3 entries.
inline constexpr int64_t DT_RELA = 7;
inline constexpr int64_t DT_RELASZ = 8;
inline constexpr int64_t DT_RELAENT = 9;
inline constexpr int64_t DT_STRSZ = 10;
inline constexpr int64_t DT_SYMENT = 11;
inline constexpr int64_t DT_INIT = 12;
inline constexpr int64_t DT_FINI = 13;
inline constexpr int64_t DT_SONAME = 14;
inline constexpr int64_t DT_RPATH = 15;
inline constexpr int64_t DT_SYMBOLIC = 16;
inline constexpr int64_t DT_REL = 17;
inline constexpr int64_t DT_RELSZ = 18;
inline constexpr int64_t DT_RELENT = 19;
// Its value is itself a tag, DT_RELA or DT_REL, naming the entry type of the DT_JMPREL table.
inline constexpr int64_t DT_PLTREL = 20;
inline constexpr int64_t DT_DEBUG = 21;
inline constexpr int64_t DT_TEXTREL = 22;
inline constexpr int64_t DT_JMPREL = 23;
inline constexpr int64_t DT_BIND_NOW = 24;
inline constexpr int64_t DT_INIT_ARRAY = 25;
inline constexpr int64_t DT_FINI_ARRAY = 26;
inline constexpr int64_t DT_INIT_ARRAYSZ = 27;
inline constexpr int64_t DT_FINI_ARRAYSZ = 28;
inline constexpr int64_t DT_RUNPATH = 29;
inline constexpr int64_t DT_FLAGS = 30;
inline constexpr int64_t DT_RELRSZ = 35;
inline constexpr int64_t DT_RELR = 36;
inline constexpr int64_t DT_RELRENT = 37;
inline constexpr int64_t DT_GNU_HASH = 0x6ffffef5;
// Count of R_X86_64_RELATIVE entries, which the linker places first in the table.
inline constexpr int64_t DT_RELACOUNT = 0x6ffffff9;
inline constexpr int64_t DT_RELCOUNT = 0x6ffffffa;
inline constexpr int64_t DT_FLAGS_1 = 0x6ffffffb;

// DT_FLAGS bits
inline constexpr uint64_t DF_TEXTREL = 0x4;
// DT_FLAGS_1 bits
inline constexpr uint64_t DF_1_PIE = 0x08000000;

// x86-64 relocation types
inline constexpr uint32_t R_X86_64_NONE = 0;
inline constexpr uint32_t R_X86_64_64 = 1;
// Symbol plus addend minus the place being patched, in 32 signed bits; it stays valid when place
// and symbol move together.
inline constexpr uint32_t R_X86_64_PC32 = 2;
inline constexpr uint32_t R_X86_64_GOT32 = 3;
inline constexpr uint32_t R_X86_64_PLT32 = 4;
inline constexpr uint32_t R_X86_64_COPY = 5;
inline constexpr uint32_t R_X86_64_GLOB_DAT = 6;
inline constexpr uint32_t R_X86_64_JUMP_SLOT = 7;
// Needs no symbol: the result is load base plus r_addend, so base 0x100000 and addend 0x2000 store
// 0x102000.
inline constexpr uint32_t R_X86_64_RELATIVE = 8;
inline constexpr uint32_t R_X86_64_GOTPCREL = 9;
inline constexpr uint32_t R_X86_64_32 = 10;
// Must survive sign extension to 64 bits, where R_X86_64_32 must survive zero extension:
// 0x80000000 fits the latter but not this one.
inline constexpr uint32_t R_X86_64_32S = 11;
inline constexpr uint32_t R_X86_64_16 = 12;
inline constexpr uint32_t R_X86_64_PC16 = 13;
inline constexpr uint32_t R_X86_64_8 = 14;
inline constexpr uint32_t R_X86_64_PC8 = 15;
inline constexpr uint32_t R_X86_64_DTPMOD64 = 16;
inline constexpr uint32_t R_X86_64_DTPOFF64 = 17;
inline constexpr uint32_t R_X86_64_TPOFF64 = 18;
inline constexpr uint32_t R_X86_64_TLSGD = 19;
inline constexpr uint32_t R_X86_64_TLSLD = 20;
inline constexpr uint32_t R_X86_64_DTPOFF32 = 21;
inline constexpr uint32_t R_X86_64_GOTTPOFF = 22;
inline constexpr uint32_t R_X86_64_TPOFF32 = 23;
inline constexpr uint32_t R_X86_64_PC64 = 24;
inline constexpr uint32_t R_X86_64_GOTOFF64 = 25;
inline constexpr uint32_t R_X86_64_GOTPC32 = 26;
inline constexpr uint32_t R_X86_64_SIZE32 = 32;
inline constexpr uint32_t R_X86_64_SIZE64 = 33;
inline constexpr uint32_t R_X86_64_GOTPC32_TLSDESC = 34;
inline constexpr uint32_t R_X86_64_TLSDESC_CALL = 35;
inline constexpr uint32_t R_X86_64_TLSDESC = 36;
inline constexpr uint32_t R_X86_64_IRELATIVE = 37;
inline constexpr uint32_t R_X86_64_GOTPCRELX = 41;
inline constexpr uint32_t R_X86_64_REX_GOTPCRELX = 42;

struct elf64_header {
  uint8_t e_ident[EI_NIDENT];
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_version;
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint32_t e_flags;
  uint16_t e_ehsize;
  uint16_t e_phentsize;
  uint16_t e_phnum;
  uint16_t e_shentsize;
  // 0 with a section table present means the count did not fit and is in sh_size of section 0.
  uint16_t e_shnum;
  uint16_t e_shstrndx;
};

// p_flags sits second here, unlike in the 32-bit layout, which keeps the 64-bit fields aligned
// without padding.
struct elf64_program_header {
  uint32_t p_type;
  uint32_t p_flags;
  uint64_t p_offset;
  uint64_t p_vaddr;
  uint64_t p_paddr;
  uint64_t p_filesz;
  uint64_t p_memsz;
  // For a loadable segment p_offset and p_vaddr must agree modulo this: with 0x1000, offset 0x2340
  // fits address 0x5340.
  uint64_t p_align;
};

struct elf64_section_header {
  uint32_t sh_name;
  uint32_t sh_type;
  uint64_t sh_flags;
  uint64_t sh_addr;
  uint64_t sh_offset;
  uint64_t sh_size;
  // Meaning depends on sh_type: for a symbol table, the index of its string table; for
  // relocations, that of the symbol table.
  uint32_t sh_link;
  uint32_t sh_info;
  uint64_t sh_addralign;
  uint64_t sh_entsize;
};

struct elf64_symbol {
  uint32_t st_name;
  // Binding in the high four bits, symbol type in the low four: 0x12 is binding 1, type 2.
  uint8_t st_info;
  uint8_t st_other;
  uint16_t st_shndx;
  uint64_t st_value;
  uint64_t st_size;
};

// Has no addend field; the addend is whatever already stands at the place to patch.
struct elf64_rel {
  uint64_t r_offset;
  uint64_t r_info;
};

struct elf64_rela {
  uint64_t r_offset;
  uint64_t r_info;
  int64_t r_addend;
};

struct elf64_dyn {
  int64_t d_tag;
  union {
    uint64_t d_val;
    // A link-time address; if the image is loaded elsewhere, the load offset must be added before
    // use.
    uint64_t d_ptr;
  } d_un;
};

// r_info packs the symbol index (high 32 bits) and the relocation type (low 32 bits).
constexpr uint32_t elf64_r_sym(uint64_t info) {
  // Info 0x0000000500000008 gives symbol 5 here, and type 8 from elf64_r_type.
  return static_cast<uint32_t>(info >> 32);
}
constexpr uint32_t elf64_r_type(uint64_t info) {
  return static_cast<uint32_t>(info & 0xffffffffu);
}
constexpr uint64_t elf64_r_info(uint32_t sym, uint32_t type) {
  // sym is widened first, since shifting a 32-bit value left by 32 is undefined and could not keep
  // the index.
  return (static_cast<uint64_t>(sym) << 32) | type;
}

// The asserts from here on pin the on-file layout. The structures are not packed and rely on
// natural alignment, so a retyped or inserted field that moves a checked offset stops the build.
static_assert(sizeof(elf64_header) == 64);
static_assert(offsetof(elf64_header, e_type) == 16);
static_assert(offsetof(elf64_header, e_machine) == 18);
static_assert(offsetof(elf64_header, e_entry) == 24);
static_assert(offsetof(elf64_header, e_phoff) == 32);
static_assert(offsetof(elf64_header, e_shoff) == 40);
static_assert(offsetof(elf64_header, e_ehsize) == 52);
static_assert(offsetof(elf64_header, e_phnum) == 56);
static_assert(offsetof(elf64_header, e_shentsize) == 58);
static_assert(offsetof(elf64_header, e_shstrndx) == 62);

static_assert(sizeof(elf64_program_header) == 56);
static_assert(offsetof(elf64_program_header, p_offset) == 8);
static_assert(offsetof(elf64_program_header, p_vaddr) == 16);
static_assert(offsetof(elf64_program_header, p_filesz) == 32);
static_assert(offsetof(elf64_program_header, p_memsz) == 40);
static_assert(offsetof(elf64_program_header, p_align) == 48);

static_assert(sizeof(elf64_section_header) == 64);
static_assert(offsetof(elf64_section_header, sh_type) == 4);
static_assert(offsetof(elf64_section_header, sh_flags) == 8);
static_assert(offsetof(elf64_section_header, sh_addr) == 16);
static_assert(offsetof(elf64_section_header, sh_offset) == 24);
static_assert(offsetof(elf64_section_header, sh_size) == 32);
static_assert(offsetof(elf64_section_header, sh_link) == 40);
static_assert(offsetof(elf64_section_header, sh_addralign) == 48);
static_assert(offsetof(elf64_section_header, sh_entsize) == 56);

static_assert(sizeof(elf64_symbol) == 24);
static_assert(offsetof(elf64_symbol, st_value) == 8);

static_assert(sizeof(elf64_rel) == 16);
static_assert(sizeof(elf64_rela) == 24);
static_assert(offsetof(elf64_rela, r_info) == 8);
static_assert(offsetof(elf64_rela, r_addend) == 16);

static_assert(sizeof(elf64_dyn) == 16);
static_assert(offsetof(elf64_dyn, d_un) == 8);
