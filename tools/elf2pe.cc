// ELF to PE32+ conversion. The ELF is outside input: every table is bounds-checked before use,
// and anything the PE image cannot express (imports, other relocation types, text relocations,
// misplaced sections) fails the conversion with a message naming the culprit.
#include "tools/elf2pe.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/elf.h"

namespace {

constexpr uint64_t SECTION_PAGE = ELF2PE_SECTION_ALIGNMENT;
constexpr uint32_t CODE_CHARACTERISTICS = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
constexpr uint32_t DATA_CHARACTERISTICS = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;
constexpr uint32_t RODATA_CHARACTERISTICS = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ;
constexpr uint32_t RELOC_CHARACTERISTICS =
    IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_DISCARDABLE | IMAGE_SCN_MEM_READ;
constexpr std::string_view RELOC_SECTION_NAME = ".reloc";
constexpr uint32_t PE_HEADERS_OFFSET = sizeof(pe_dos_header);
constexpr uint32_t SECTION_TABLE_OFFSET = PE_HEADERS_OFFSET + sizeof(pe_image_headers64);

// Sections that only serve a dynamic loader: the PE image does not carry them.
constexpr uint32_t DYNAMIC_LINKING_SECTION_TYPES[] = {
    SHT_DYNAMIC, SHT_DYNSYM, SHT_STRTAB, SHT_GNU_HASH,   SHT_HASH,       SHT_RELA,
    SHT_REL,     SHT_RELR,   SHT_NOTE,   SHT_GNU_VERSYM, SHT_GNU_VERDEF, SHT_GNU_VERNEED,
};

struct relocation_name {
  uint32_t type;
  const char* name;
};
constexpr relocation_name RELOCATION_NAMES[] = {
    {R_X86_64_NONE, "R_X86_64_NONE"},
    {R_X86_64_64, "R_X86_64_64"},
    {R_X86_64_PC32, "R_X86_64_PC32"},
    {R_X86_64_GOT32, "R_X86_64_GOT32"},
    {R_X86_64_PLT32, "R_X86_64_PLT32"},
    {R_X86_64_COPY, "R_X86_64_COPY"},
    {R_X86_64_GLOB_DAT, "R_X86_64_GLOB_DAT"},
    {R_X86_64_JUMP_SLOT, "R_X86_64_JUMP_SLOT"},
    {R_X86_64_RELATIVE, "R_X86_64_RELATIVE"},
    {R_X86_64_GOTPCREL, "R_X86_64_GOTPCREL"},
    {R_X86_64_32, "R_X86_64_32"},
    {R_X86_64_32S, "R_X86_64_32S"},
    {R_X86_64_16, "R_X86_64_16"},
    {R_X86_64_PC16, "R_X86_64_PC16"},
    {R_X86_64_8, "R_X86_64_8"},
    {R_X86_64_PC8, "R_X86_64_PC8"},
    {R_X86_64_DTPMOD64, "R_X86_64_DTPMOD64"},
    {R_X86_64_DTPOFF64, "R_X86_64_DTPOFF64"},
    {R_X86_64_TPOFF64, "R_X86_64_TPOFF64"},
    {R_X86_64_TLSGD, "R_X86_64_TLSGD"},
    {R_X86_64_TLSLD, "R_X86_64_TLSLD"},
    {R_X86_64_DTPOFF32, "R_X86_64_DTPOFF32"},
    {R_X86_64_GOTTPOFF, "R_X86_64_GOTTPOFF"},
    {R_X86_64_TPOFF32, "R_X86_64_TPOFF32"},
    {R_X86_64_PC64, "R_X86_64_PC64"},
    {R_X86_64_GOTOFF64, "R_X86_64_GOTOFF64"},
    {R_X86_64_GOTPC32, "R_X86_64_GOTPC32"},
    {R_X86_64_SIZE32, "R_X86_64_SIZE32"},
    {R_X86_64_SIZE64, "R_X86_64_SIZE64"},
    {R_X86_64_GOTPC32_TLSDESC, "R_X86_64_GOTPC32_TLSDESC"},
    {R_X86_64_TLSDESC_CALL, "R_X86_64_TLSDESC_CALL"},
    {R_X86_64_TLSDESC, "R_X86_64_TLSDESC"},
    {R_X86_64_IRELATIVE, "R_X86_64_IRELATIVE"},
    {R_X86_64_GOTPCRELX, "R_X86_64_GOTPCRELX"},
    {R_X86_64_REX_GOTPCRELX, "R_X86_64_REX_GOTPCRELX"},
};

// Dynamic tags that describe something a PE image has no way to carry.
struct unsupported_tag {
  int64_t tag;
  const char* what;
};
constexpr unsupported_tag UNSUPPORTED_DYNAMIC_TAGS[] = {
    {DT_NEEDED, "DT_NEEDED: the image needs a shared library; link it statically"},
    {DT_TEXTREL, "DT_TEXTREL: the image relocates its code"},
    {DT_REL, "DT_REL: SHT_REL relocations are not supported"},
    {DT_RELSZ, "DT_RELSZ: SHT_REL relocations are not supported"},
    {DT_RELR, "DT_RELR: packed relative relocations are not supported"},
    {DT_RELRSZ, "DT_RELRSZ: packed relative relocations are not supported"},
};

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
  return text;
}

std::string relocation_type_text(uint32_t type) {
  for (const auto& r : RELOCATION_NAMES)
    if (r.type == type)
      return std::string(r.name) + " (type " + std::to_string(type) + ")";
  return "type " + std::to_string(type);
}

constexpr uint64_t align_down(uint64_t value, uint64_t alignment) {
  return value & ~(alignment - 1);
}
// Callers keep value far below 2^64 (every input is bounded by the 4 GiB PE limit first).
constexpr uint64_t align_up(uint64_t value, uint64_t alignment) {
  return align_down(value + alignment - 1, alignment);
}

bool range_fits(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

template <typename T>
bool read_struct(std::span<const uint8_t> bytes, uint64_t offset, T* out) {
  if (!range_fits(offset, sizeof(T), bytes.size()))
    return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

template <typename T>
void write_struct(std::vector<uint8_t>* bytes, size_t offset, const T& value) {
  std::memcpy(bytes->data() + offset, &value, sizeof(T));
}

struct elf_image {
  std::span<const uint8_t> bytes;
  elf64_header header{};
  std::vector<elf64_section_header> sections;
  std::vector<std::string_view> names;  // views into bytes
};

// One PE section in the making. Addresses are ELF addresses until layout turns them into RVAs.
struct pe_section_plan {
  std::string name;
  uint64_t address = 0;
  uint64_t memory_size = 0;   // includes NOBITS tails
  std::vector<uint8_t> data;  // the bytes the file carries, relocations applied
  uint32_t characteristics = 0;
  uint32_t rva = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
};

struct relative_relocation {
  uint64_t offset;
  int64_t addend;
};

// Address range [begin, end) of one allocated SHT_RELA section.
struct address_range {
  uint64_t begin;
  uint64_t end;
};

struct converter {
  std::string error;

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  bool parse_elf(std::span<const uint8_t> bytes, elf_image* out);
  bool plan_sections(const elf_image& elf, std::vector<pe_section_plan>* out_plans, uint64_t* out_lowest_address);
  bool collect_relocations(const elf_image& elf, std::vector<relative_relocation>* out_relocations,
                           std::vector<address_range>* out_rela_ranges);
  bool check_dynamic(const elf_image& elf, const std::vector<address_range>& rela_ranges);
};

bool converter::parse_elf(std::span<const uint8_t> bytes, elf_image* out) {
  elf64_header h{};
  if (!read_struct(bytes, 0, &h))
    return fail("file too small for an ELF header");
  if (h.e_ident[EI_MAG0] != ELFMAG0 || h.e_ident[EI_MAG1] != ELFMAG1 || h.e_ident[EI_MAG2] != ELFMAG2 ||
      h.e_ident[EI_MAG3] != ELFMAG3)
    return fail("not an ELF file (bad magic)");
  if (h.e_ident[EI_CLASS] != ELFCLASS64)
    return fail("not an ELF64 file");
  if (h.e_ident[EI_DATA] != ELFDATA2LSB)
    return fail("not a little-endian ELF file");
  if (h.e_ident[EI_VERSION] != EV_CURRENT || h.e_version != EV_CURRENT)
    return fail("unknown ELF version " + std::to_string(h.e_version));
  if (h.e_machine != EM_X86_64)
    return fail("ELF machine " + std::to_string(h.e_machine) + " is not x86-64 (62)");
  // A fixed-address executable holds absolute addresses that no relocation describes, so the
  // relocatable image we write would break at any other base.
  if (h.e_type == ET_EXEC)
    return fail("ELF type ET_EXEC is linked for a fixed address; link with -static-pie");
  if (h.e_type != ET_DYN)
    return fail("ELF type " + std::to_string(h.e_type) + " is not ET_DYN");

  if (h.e_phnum != 0) {
    if (h.e_phentsize != sizeof(elf64_program_header))
      return fail("program header entry size " + std::to_string(h.e_phentsize) + " is not 56");
    if (!range_fits(h.e_phoff, uint64_t{h.e_phnum} * sizeof(elf64_program_header), bytes.size()))
      return fail("program header table at " + hex(h.e_phoff) + " lies outside the file");
  }
  // e_shnum 0 also covers extended section numbering, which no image of ours needs.
  if (h.e_shnum == 0)
    return fail("no section headers");
  if (h.e_shentsize != sizeof(elf64_section_header))
    return fail("section header entry size " + std::to_string(h.e_shentsize) + " is not 64");
  if (!range_fits(h.e_shoff, uint64_t{h.e_shnum} * sizeof(elf64_section_header), bytes.size()))
    return fail("section header table at " + hex(h.e_shoff) + " lies outside the file");
  if (h.e_shstrndx == SHN_UNDEF || h.e_shstrndx >= h.e_shnum)
    return fail("section name table index " + std::to_string(h.e_shstrndx) + " is invalid");

  std::vector<elf64_section_header> sections(h.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i)
    read_struct(bytes, h.e_shoff + i * sizeof(elf64_section_header), &sections[i]);  // checked above

  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    if (s.sh_type != SHT_NOBITS && s.sh_type != SHT_NULL && !range_fits(s.sh_offset, s.sh_size, bytes.size()))
      return fail("section " + std::to_string(i) + " data at " + hex(s.sh_offset) + " lies outside the file");
    if ((s.sh_flags & SHF_ALLOC) != 0 && s.sh_size > UINT64_MAX - s.sh_addr)
      return fail("section " + std::to_string(i) + " wraps around the address space");
  }

  const auto& strtab = sections[h.e_shstrndx];
  if (strtab.sh_type != SHT_STRTAB)
    return fail("section name table is not SHT_STRTAB");
  auto names_bytes = bytes.subspan(strtab.sh_offset, strtab.sh_size);
  std::vector<std::string_view> names(sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    uint32_t at = sections[i].sh_name;
    const uint8_t* end =
        at < names_bytes.size()
            ? static_cast<const uint8_t*>(std::memchr(names_bytes.data() + at, 0, names_bytes.size() - at))
            : nullptr;
    if (end == nullptr)
      return fail("section " + std::to_string(i) + " has a name outside the name table");
    names[i] = std::string_view(reinterpret_cast<const char*>(names_bytes.data() + at),
                                static_cast<size_t>(end - (names_bytes.data() + at)));
  }

  out->bytes = bytes;
  out->header = h;
  out->sections = std::move(sections);
  out->names = std::move(names);
  return true;
}

bool is_dynamic_linking_section(uint32_t type) {
  return std::find(std::begin(DYNAMIC_LINKING_SECTION_TYPES), std::end(DYNAMIC_LINKING_SECTION_TYPES), type) !=
         std::end(DYNAMIC_LINKING_SECTION_TYPES);
}

uint32_t section_characteristics(uint64_t flags) {
  if ((flags & SHF_EXECINSTR) != 0)
    return CODE_CHARACTERISTICS;
  if ((flags & SHF_WRITE) != 0)
    return DATA_CHARACTERISTICS;
  return RODATA_CHARACTERISTICS;
}

uint64_t plan_end(const pe_section_plan& p) {
  return p.address + p.memory_size;
}

bool converter::plan_sections(const elf_image& elf, std::vector<pe_section_plan>* out_plans,
                              uint64_t* out_lowest_address) {
  std::vector<size_t> emitted;
  uint64_t lowest = UINT64_MAX;
  for (size_t i = 0; i < elf.sections.size(); ++i) {
    const auto& s = elf.sections[i];
    // SHT_NULL headers are inactive whatever their other fields say (parse_elf does not check
    // their file range either).
    if ((s.sh_flags & SHF_ALLOC) == 0 || s.sh_size == 0 || s.sh_type == SHT_NULL)
      continue;
    if ((s.sh_flags & SHF_TLS) != 0)
      return fail("section " + std::string(elf.names[i]) + " is thread-local, which an EFI image cannot express");
    lowest = std::min(lowest, s.sh_addr);
    if (!is_dynamic_linking_section(s.sh_type))
      emitted.push_back(i);
  }
  if (emitted.empty())
    return fail("no allocated sections to convert");
  std::stable_sort(emitted.begin(), emitted.end(),
                   [&](size_t a, size_t b) { return elf.sections[a].sh_addr < elf.sections[b].sh_addr; });

  std::vector<pe_section_plan> plans;
  for (size_t i : emitted) {
    const auto& s = elf.sections[i];
    const std::string_view name = elf.names[i];
    const bool writable = (s.sh_flags & SHF_WRITE) != 0;
    const bool executable = (s.sh_flags & SHF_EXECINSTR) != 0;
    // A zero-initialised section that starts inside the last page of the writable section before
    // it becomes that section's tail (VirtualSize beyond the file bytes), as a linker lays out .bss.
    if (s.sh_type == SHT_NOBITS && s.sh_addr % SECTION_PAGE != 0 && !plans.empty() && writable && !executable) {
      pe_section_plan& last = plans.back();
      if (last.characteristics == DATA_CHARACTERISTICS && s.sh_addr >= plan_end(last) &&
          s.sh_addr < align_up(plan_end(last), SECTION_PAGE)) {
        last.memory_size = s.sh_addr + s.sh_size - last.address;
        continue;
      }
    }
    if (name.size() > PE_SECTION_NAME_SIZE)
      return fail("section name " + std::string(name) + " is longer than 8 bytes");
    if (name == RELOC_SECTION_NAME)
      return fail("section name .reloc is reserved for the base relocations");
    if (s.sh_addr % SECTION_PAGE != 0)
      return fail("section " + std::string(name) + " at " + hex(s.sh_addr) + " is not 4096-aligned");
    if (writable && executable)
      return fail("section " + std::string(name) + " is both writable and executable");
    if (!plans.empty() && s.sh_addr < plan_end(plans.back()))
      return fail("section " + std::string(name) + " at " + hex(s.sh_addr) + " overlaps section " + plans.back().name);

    pe_section_plan p;
    p.name = std::string(name);
    p.address = s.sh_addr;
    p.memory_size = s.sh_size;
    if (s.sh_type != SHT_NOBITS) {
      auto data = elf.bytes.subspan(s.sh_offset, s.sh_size);  // bounds checked in parse_elf
      p.data.assign(data.begin(), data.end());
    }
    p.characteristics = section_characteristics(s.sh_flags);
    plans.push_back(std::move(p));
  }
  *out_plans = std::move(plans);
  *out_lowest_address = lowest;
  return true;
}

bool converter::collect_relocations(const elf_image& elf, std::vector<relative_relocation>* out_relocations,
                                    std::vector<address_range>* out_rela_ranges) {
  std::vector<relative_relocation> relocations;
  std::vector<address_range> ranges;
  for (size_t i = 0; i < elf.sections.size(); ++i) {
    const auto& s = elf.sections[i];
    const std::string name(elf.names[i]);
    // Relocations outside allocated sections are the linker's static ones, never applied at load.
    if ((s.sh_flags & SHF_ALLOC) == 0)
      continue;
    if ((s.sh_type == SHT_REL || s.sh_type == SHT_RELR) && s.sh_size != 0)
      return fail("section " + name + " holds " + (s.sh_type == SHT_REL ? "SHT_REL" : "SHT_RELR") +
                  " relocations, which are not supported");
    if (s.sh_type != SHT_RELA)
      continue;
    if (s.sh_entsize != sizeof(elf64_rela) || s.sh_size % sizeof(elf64_rela) != 0)
      return fail("relocation section " + name + " has entries of " + std::to_string(s.sh_entsize) + " bytes, not 24");
    ranges.push_back({s.sh_addr, s.sh_addr + s.sh_size});
    for (uint64_t at = 0; at < s.sh_size; at += sizeof(elf64_rela)) {
      elf64_rela r{};
      read_struct(elf.bytes, s.sh_offset + at, &r);  // section bounds checked in parse_elf
      const uint32_t type = elf64_r_type(r.r_info);
      if (type == R_X86_64_NONE)
        continue;
      if (type != R_X86_64_RELATIVE)
        return fail("unsupported relocation " + relocation_type_text(type) + " at " + hex(r.r_offset));
      relocations.push_back({r.r_offset, r.r_addend});
    }
  }
  *out_relocations = std::move(relocations);
  *out_rela_ranges = std::move(ranges);
  return true;
}

bool range_is_covered(uint64_t begin, uint64_t size, const std::vector<address_range>& ranges) {
  if (size == 0)
    return true;
  return std::any_of(ranges.begin(), ranges.end(), [&](const address_range& r) {
    return begin >= r.begin && begin < r.end && size <= r.end - begin;
  });
}

// The dynamic table is what a loader would follow: refuse what a PE image cannot carry, and make
// sure every relocation table it names is one we have converted.
bool converter::check_dynamic(const elf_image& elf, const std::vector<address_range>& rela_ranges) {
  for (size_t i = 0; i < elf.sections.size(); ++i) {
    const auto& s = elf.sections[i];
    if (s.sh_type != SHT_DYNAMIC)
      continue;
    if (s.sh_size % sizeof(elf64_dyn) != 0)
      return fail("dynamic section size " + hex(s.sh_size) + " is not a multiple of 16");
    uint64_t rela = 0, rela_size = 0, jmprel = 0, pltrel_size = 0;
    bool has_rela = false, has_rela_size = false, has_jmprel = false;
    for (uint64_t at = 0; at < s.sh_size; at += sizeof(elf64_dyn)) {
      elf64_dyn d{};
      read_struct(elf.bytes, s.sh_offset + at, &d);  // section bounds checked in parse_elf
      if (d.d_tag == DT_NULL)
        break;
      for (const auto& u : UNSUPPORTED_DYNAMIC_TAGS)
        if (d.d_tag == u.tag)
          return fail(std::string("unsupported dynamic entry ") + u.what);
      switch (d.d_tag) {
      case DT_FLAGS:
        if ((d.d_un.d_val & DF_TEXTREL) != 0)
          return fail("unsupported dynamic entry DT_FLAGS with DF_TEXTREL");
        break;
      case DT_RELA:
        rela = d.d_un.d_ptr;
        has_rela = true;
        break;
      case DT_RELASZ:
        rela_size = d.d_un.d_val;
        has_rela_size = true;
        break;
      case DT_RELAENT:
        if (d.d_un.d_val != sizeof(elf64_rela))
          return fail("DT_RELAENT " + std::to_string(d.d_un.d_val) + " is not 24");
        break;
      case DT_JMPREL:
        jmprel = d.d_un.d_ptr;
        has_jmprel = true;
        break;
      case DT_PLTRELSZ:
        pltrel_size = d.d_un.d_val;
        break;
      case DT_PLTREL:
        if (d.d_un.d_val != static_cast<uint64_t>(DT_RELA))
          return fail("DT_PLTREL " + std::to_string(d.d_un.d_val) + " is not DT_RELA");
        break;
      default:
        break;
      }
    }
    if (has_rela != has_rela_size)
      return fail("DT_RELA and DT_RELASZ must come together");
    if (has_rela && !range_is_covered(rela, rela_size, rela_ranges))
      return fail("DT_RELA table at " + hex(rela) + " is not an allocated SHT_RELA section");
    if (has_jmprel && !range_is_covered(jmprel, pltrel_size, rela_ranges))
      return fail("DT_JMPREL table at " + hex(jmprel) + " is not an allocated SHT_RELA section");
  }
  return true;
}

// Encodes sorted, distinct RVAs as base relocation blocks, one per 4 KiB page. Each block is
// padded to a 4-byte multiple with an ABSOLUTE entry, which loaders skip.
std::vector<uint8_t> encode_base_relocations(const std::vector<uint32_t>& rvas) {
  std::vector<uint8_t> out;
  for (size_t first = 0; first < rvas.size();) {
    const uint32_t page = static_cast<uint32_t>(align_down(rvas[first], SECTION_PAGE));
    std::vector<uint16_t> entries;
    size_t next = first;
    for (; next < rvas.size() && align_down(rvas[next], SECTION_PAGE) == page; ++next)
      entries.push_back(pe_base_relocation_entry(IMAGE_REL_BASED_DIR64, rvas[next] - page));
    if (entries.size() % 2 != 0)
      entries.push_back(pe_base_relocation_entry(IMAGE_REL_BASED_ABSOLUTE, 0));
    const pe_base_relocation_block block{
        page, static_cast<uint32_t>(sizeof(pe_base_relocation_block) + entries.size() * sizeof(uint16_t))};
    const size_t at = out.size();
    out.resize(at + block.SizeOfBlock);
    write_struct(&out, at, block);
    std::memcpy(out.data() + at + sizeof(block), entries.data(), entries.size() * sizeof(uint16_t));
    first = next;
  }
  return out;
}

}  // namespace

bool elf2pe_convert(std::span<const uint8_t> elf_bytes, const elf2pe_options& options, std::vector<uint8_t>* out_pe,
                    std::string* out_error) {
  converter c;
  elf_image elf;
  std::vector<pe_section_plan> plans;
  uint64_t lowest_address = 0;
  std::vector<relative_relocation> relocations;
  std::vector<address_range> rela_ranges;
  if (!c.parse_elf(elf_bytes, &elf) || !c.plan_sections(elf, &plans, &lowest_address) ||
      !c.collect_relocations(elf, &relocations, &rela_ranges) || !c.check_dynamic(elf, rela_ranges)) {
    *out_error = c.error;
    return false;
  }
  auto fail = [&](std::string message) {
    *out_error = std::move(message);
    return false;
  };

  // PE fields are 32-bit. Half that range for the sections leaves room for the headers and
  // .reloc, so the RVA casts below cannot truncate; the final sizes are checked again.
  if (plan_end(plans.back()) - lowest_address > UINT32_MAX / 2)
    return fail("image spans " + hex(plan_end(plans.back()) - lowest_address) + " bytes, too large for PE");

  const bool has_relocations = !relocations.empty();
  const size_t section_count = plans.size() + (has_relocations ? 1 : 0);
  if (section_count + ELF2PE_RESERVED_SECTION_HEADERS > UINT16_MAX)
    return fail("too many sections");
  const uint64_t size_of_headers =
      align_up(SECTION_TABLE_OFFSET + (section_count + ELF2PE_RESERVED_SECTION_HEADERS) * sizeof(pe_section_header),
               ELF2PE_FILE_ALIGNMENT);

  // RVA = ELF address - elf_base. elf_base is the page below the lowest allocated address, so the
  // ELF's own layout carries over; when that leaves no room for the PE headers before the first
  // section (a link that starts .text at 0), everything moves up by whole pages instead. A
  // uniform move keeps every PC-relative reference valid; absolute ones are relocated below.
  const uint64_t header_span = align_up(size_of_headers, SECTION_PAGE);
  const uint64_t link_base = align_down(lowest_address, SECTION_PAGE);
  const uint64_t first_gap = plans.front().address - link_base;
  const uint64_t shift = first_gap >= header_span ? 0 : header_span - first_gap;
  auto rva_of = [&](uint64_t address) { return address - link_base + shift; };  // address >= link_base

  for (auto& p : plans)
    p.rva = static_cast<uint32_t>(rva_of(p.address));
  const uint64_t image_end = rva_of(plan_end(plans.back()));

  const uint64_t entry = elf.header.e_entry;
  if (!std::any_of(plans.begin(), plans.end(), [&](const pe_section_plan& p) {
        return p.characteristics == CODE_CHARACTERISTICS && entry >= p.address && entry - p.address < p.data.size();
      }))
    return fail("entry point " + hex(entry) + " is not inside an executable section");

  // Apply the relocations to the section bytes: the stored value is the target's address at the
  // preferred base, so a loader that adds (actual base - ImageBase) ends with the right pointer.
  std::sort(relocations.begin(), relocations.end(),
            [](const relative_relocation& a, const relative_relocation& b) { return a.offset < b.offset; });
  std::vector<uint32_t> relocation_rvas;
  relocation_rvas.reserve(relocations.size());
  for (size_t i = 0; i < relocations.size(); ++i) {
    const auto& r = relocations[i];
    if (i > 0 && relocations[i - 1].offset + sizeof(uint64_t) > r.offset)
      return fail("relocations at " + hex(relocations[i - 1].offset) + " and " + hex(r.offset) + " overlap");
    auto holder = std::find_if(plans.begin(), plans.end(), [&](const pe_section_plan& p) {
      return r.offset >= p.address && p.data.size() >= sizeof(uint64_t) &&
             r.offset - p.address <= p.data.size() - sizeof(uint64_t);
    });
    if (holder == plans.end())
      return fail("relocation R_X86_64_RELATIVE at " + hex(r.offset) + " lies outside the converted sections' data");
    const uint64_t target = static_cast<uint64_t>(r.addend);
    auto target_section = std::find_if(plans.begin(), plans.end(), [&](const pe_section_plan& p) {
      return target >= p.address && target - p.address <= p.memory_size;  // one past the end is fine
    });
    if (target_section == plans.end())
      return fail("relocation at " + hex(r.offset) + " points at " + hex(target) +
                  ", which is not inside a converted section");
    const uint64_t value = ELF2PE_IMAGE_BASE + rva_of(target);
    std::memcpy(holder->data.data() + (r.offset - holder->address), &value, sizeof(value));
    relocation_rvas.push_back(static_cast<uint32_t>(rva_of(r.offset)));
  }

  // No relocations: no .reloc section and an empty directory 5. RELOCS_STRIPPED stays clear,
  // because such an image needs no fix-ups and runs at any base as it is.
  if (has_relocations) {
    pe_section_plan reloc;
    reloc.name = std::string(RELOC_SECTION_NAME);
    reloc.data = encode_base_relocations(relocation_rvas);
    reloc.memory_size = reloc.data.size();
    reloc.characteristics = RELOC_CHARACTERISTICS;
    reloc.rva = static_cast<uint32_t>(align_up(image_end, SECTION_PAGE));
    plans.push_back(std::move(reloc));
  }
  const uint64_t size_of_image = align_up(plans.back().rva + plans.back().memory_size, SECTION_PAGE);

  uint64_t file_end = size_of_headers;
  for (auto& p : plans) {
    if (p.data.empty())
      continue;  // NOBITS only: no raw data, PointerToRawData 0
    p.raw_offset = static_cast<uint32_t>(file_end);
    p.raw_size = static_cast<uint32_t>(align_up(p.data.size(), ELF2PE_FILE_ALIGNMENT));
    file_end += p.raw_size;
  }
  if (size_of_image > UINT32_MAX || file_end > UINT32_MAX)
    return fail("image too large for PE");

  pe_image_headers64 nt{};
  nt.Signature = PE_SIGNATURE;
  nt.FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
  nt.FileHeader.NumberOfSections = static_cast<uint16_t>(plans.size());
  nt.FileHeader.TimeDateStamp = 0;  // reproducible output
  nt.FileHeader.SizeOfOptionalHeader = sizeof(pe_optional_header64);
  nt.FileHeader.Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LARGE_ADDRESS_AWARE;
  auto& o = nt.OptionalHeader;
  o.Magic = PE_OPTIONAL_HEADER64_MAGIC;
  o.AddressOfEntryPoint = static_cast<uint32_t>(rva_of(entry));
  o.ImageBase = ELF2PE_IMAGE_BASE;
  o.SectionAlignment = ELF2PE_SECTION_ALIGNMENT;
  o.FileAlignment = ELF2PE_FILE_ALIGNMENT;
  o.SizeOfImage = static_cast<uint32_t>(size_of_image);
  o.SizeOfHeaders = static_cast<uint32_t>(size_of_headers);
  o.CheckSum = 0;
  o.Subsystem = options.subsystem;
  o.DllCharacteristics = IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA | IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE |
                         IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  o.SizeOfStackReserve = 0x100000;
  o.SizeOfStackCommit = 0x1000;
  o.SizeOfHeapReserve = 0x100000;
  o.SizeOfHeapCommit = 0x1000;
  o.NumberOfRvaAndSizes = PE_NUMBEROF_DIRECTORY_ENTRIES;
  for (const auto& p : plans) {
    const uint32_t bss = p.memory_size > p.data.size()
                             ? static_cast<uint32_t>(align_up(p.memory_size - p.data.size(), ELF2PE_FILE_ALIGNMENT))
                             : 0;
    if (p.characteristics == CODE_CHARACTERISTICS) {
      if (o.SizeOfCode == 0)
        o.BaseOfCode = p.rva;
      o.SizeOfCode += p.raw_size;
    } else {
      o.SizeOfInitializedData += p.raw_size;
    }
    o.SizeOfUninitializedData += bss;
  }
  if (has_relocations) {
    o.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress = plans.back().rva;
    o.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size = static_cast<uint32_t>(plans.back().data.size());
  }

  std::vector<uint8_t> pe(file_end, 0);  // zero fill also clears the reserved section headers
  pe_dos_header dos{};
  dos.e_magic = PE_DOS_MAGIC;
  dos.e_lfanew = PE_HEADERS_OFFSET;
  write_struct(&pe, 0, dos);
  write_struct(&pe, PE_HEADERS_OFFSET, nt);
  for (size_t i = 0; i < plans.size(); ++i) {
    const auto& p = plans[i];
    pe_section_header sh{};
    std::memcpy(sh.Name, p.name.data(), p.name.size());  // at most 8, checked when planned
    sh.VirtualSize = static_cast<uint32_t>(p.memory_size);
    sh.VirtualAddress = p.rva;
    sh.SizeOfRawData = p.raw_size;
    sh.PointerToRawData = p.raw_offset;
    sh.Characteristics = p.characteristics;
    write_struct(&pe, SECTION_TABLE_OFFSET + i * sizeof(pe_section_header), sh);
    if (!p.data.empty())
      std::memcpy(pe.data() + p.raw_offset, p.data.data(), p.data.size());
  }
  *out_pe = std::move(pe);
  return true;
}
