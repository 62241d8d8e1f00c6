// ELF to PE conversion: layout and headers of a good image, base relocations checked by a
// simulated PE loader, every refusal, and a real ld.lld output loaded and run on the host.
#include "tools/elf2pe.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/elf.h"
#include "platform/pe.h"
#include "test/unit/builders/elf-builder.h"

namespace {

struct pe_file {
  pe_dos_header dos{};
  pe_image_headers64 nt{};
  std::vector<pe_section_header> sections;
  size_t section_table_end = 0;
};

template <typename T>
T read_at(std::span<const uint8_t> bytes, size_t offset) {
  T value{};
  EXPECT_LE(offset + sizeof(T), bytes.size()) << "read past the end at " << offset;
  if (offset + sizeof(T) <= bytes.size())
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

template <typename T>
void write_at(std::vector<uint8_t>* bytes, size_t offset, const T& value) {
  ASSERT_LE(offset + sizeof(T), bytes->size());
  std::memcpy(bytes->data() + offset, &value, sizeof(T));
}

pe_file parse_pe(std::span<const uint8_t> pe) {
  pe_file f;
  f.dos = read_at<pe_dos_header>(pe, 0);
  f.nt = read_at<pe_image_headers64>(pe, f.dos.e_lfanew);
  const size_t table =
      f.dos.e_lfanew + offsetof(pe_image_headers64, OptionalHeader) + f.nt.FileHeader.SizeOfOptionalHeader;
  for (size_t i = 0; i < f.nt.FileHeader.NumberOfSections; ++i)
    f.sections.push_back(read_at<pe_section_header>(pe, table + i * sizeof(pe_section_header)));
  f.section_table_end = table + f.sections.size() * sizeof(pe_section_header);
  return f;
}

std::string section_name(const pe_section_header& s) {
  const char* name = reinterpret_cast<const char*>(s.Name);
  return std::string(name, strnlen(name, sizeof(s.Name)));
}

const pe_section_header* find_section(const pe_file& f, const std::string& name) {
  for (const auto& s : f.sections)
    if (section_name(s) == name)
      return &s;
  return nullptr;
}

std::vector<uint8_t> convert(const std::vector<uint8_t>& elf) {
  std::vector<uint8_t> pe;
  std::string error;
  EXPECT_TRUE(elf2pe_convert(elf, {}, &pe, &error)) << error;
  return pe;
}

std::vector<uint8_t> convert_default() {
  return convert(elf_builder_build(elf_builder_default_image()));
}

// The base relocation table as a loader reads it, from the loaded image. Checks the block format
// on the way and returns the RVA of every DIR64 entry, in table order.
std::vector<uint32_t> decode_base_relocations(std::span<const uint8_t> image, const pe_file& f) {
  const auto& dir = f.nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  std::vector<uint32_t> rvas;
  uint32_t previous_page = 0;
  for (uint32_t at = 0; at < dir.Size;) {
    const auto block = read_at<pe_base_relocation_block>(image, dir.VirtualAddress + at);
    EXPECT_EQ(block.VirtualAddress % 0x1000, 0u);
    EXPECT_EQ(block.SizeOfBlock % 4, 0u) << "block at " << at << " is not padded to 4 bytes";
    EXPECT_GT(block.SizeOfBlock, sizeof(block));
    EXPECT_LE(block.SizeOfBlock, dir.Size - at);
    if (at > 0)
      EXPECT_GT(block.VirtualAddress, previous_page) << "blocks out of order";
    if (block.SizeOfBlock <= sizeof(block) || block.SizeOfBlock > dir.Size - at)
      break;
    previous_page = block.VirtualAddress;
    uint32_t previous_offset = 0;
    bool first = true;
    for (uint32_t e = sizeof(block); e < block.SizeOfBlock; e += 2) {
      const auto entry = read_at<uint16_t>(image, dir.VirtualAddress + at + e);
      const uint16_t type = pe_base_relocation_entry_type(entry);
      if (type == IMAGE_REL_BASED_ABSOLUTE)
        continue;
      EXPECT_EQ(type, IMAGE_REL_BASED_DIR64);
      const uint32_t offset = pe_base_relocation_entry_offset(entry);
      if (!first)
        EXPECT_GT(offset, previous_offset) << "entries not sorted";
      first = false;
      previous_offset = offset;
      rvas.push_back(block.VirtualAddress + offset);
    }
    at += block.SizeOfBlock;
  }
  return rvas;
}

// What a PE loader does: headers and sections copied to their RVAs in memory of SizeOfImage
// bytes, the rest zero, then (base - ImageBase) added to every DIR64 location.
void load_image(std::span<const uint8_t> pe, const pe_file& f, uint64_t base, std::span<uint8_t> memory) {
  ASSERT_EQ(memory.size(), f.nt.OptionalHeader.SizeOfImage);
  std::fill(memory.begin(), memory.end(), 0);
  std::memcpy(memory.data(), pe.data(), f.nt.OptionalHeader.SizeOfHeaders);
  for (const auto& s : f.sections) {
    ASSERT_GE(s.VirtualAddress, f.nt.OptionalHeader.SizeOfHeaders) << section_name(s) << " overlaps the headers";
    ASSERT_LE(uint64_t{s.VirtualAddress} + s.VirtualSize, memory.size()) << section_name(s);
    ASSERT_LE(uint64_t{s.PointerToRawData} + s.SizeOfRawData, pe.size()) << section_name(s);
    std::memcpy(memory.data() + s.VirtualAddress, pe.data() + s.PointerToRawData,
                std::min(s.SizeOfRawData, s.VirtualSize));
  }
  const uint64_t delta = base - f.nt.OptionalHeader.ImageBase;
  for (uint32_t rva : decode_base_relocations(memory, f)) {
    ASSERT_LE(rva + sizeof(uint64_t), memory.size());
    uint64_t value = 0;
    std::memcpy(&value, memory.data() + rva, sizeof(value));
    value += delta;
    std::memcpy(memory.data() + rva, &value, sizeof(value));
  }
}

std::vector<uint8_t> load_image(std::span<const uint8_t> pe, uint64_t base) {
  const pe_file f = parse_pe(pe);
  std::vector<uint8_t> memory(f.nt.OptionalHeader.SizeOfImage);
  load_image(pe, f, base, memory);
  return memory;
}

struct expected_section {
  const char* name;
  uint32_t virtual_address;
  uint32_t virtual_size;
  uint32_t characteristics;
};
// The default builder image needs no header room below .text, so RVA = ELF address. .data
// carries .bss (to 0x4400) as its tail; .reloc holds a block for page 0x3000 (3 entries and
// padding: 16 bytes) and one for 0x4000 (1 entry and padding: 12 bytes).
constexpr expected_section DEFAULT_SECTIONS[] = {
    {".text", 0x1000, 0x80, 0x60000020}, {".rodata", 0x2000, 0x40, 0x40000040},  {".data", 0x3000, 0x1400, 0xc0000040},
    {".sbat", 0x5000, 0x3a, 0x40000040}, {".cvmagic", 0x6000, 0x25, 0x40000040}, {".reloc", 0x7000, 28, 0x42000040},
};

struct expected_pointer {
  uint32_t location;  // RVA
  uint32_t target;    // RVA
};
constexpr expected_pointer DEFAULT_POINTERS[] = {
    {0x3000, 0x2000}, {0x3008, 0x1010}, {0x3ff8, 0x4400}, {0x4008, 0x3ff8}};

TEST(elf2pe, lays_out_a_good_image) {
  const elf_builder_image elf_image = elf_builder_default_image();
  const std::vector<uint8_t> pe = convert(elf_builder_build(elf_image));
  const pe_file f = parse_pe(pe);
  const auto& fh = f.nt.FileHeader;
  const auto& o = f.nt.OptionalHeader;

  EXPECT_EQ(f.dos.e_magic, PE_DOS_MAGIC);
  EXPECT_EQ(f.nt.Signature, PE_SIGNATURE);
  EXPECT_EQ(fh.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(fh.TimeDateStamp, 0u);
  EXPECT_EQ(fh.SizeOfOptionalHeader, sizeof(pe_optional_header64));
  EXPECT_EQ(fh.Characteristics, IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LARGE_ADDRESS_AWARE);
  EXPECT_EQ(o.Magic, PE_OPTIONAL_HEADER64_MAGIC);
  EXPECT_EQ(o.Subsystem, IMAGE_SUBSYSTEM_EFI_APPLICATION);
  EXPECT_EQ(o.DllCharacteristics, 0x160);
  EXPECT_EQ(o.ImageBase, ELF2PE_IMAGE_BASE);
  EXPECT_EQ(o.ImageBase % 0x10000, 0u);
  EXPECT_EQ(o.SectionAlignment, 0x1000u);
  EXPECT_EQ(o.FileAlignment, 0x200u);
  EXPECT_EQ(o.CheckSum, 0u);
  EXPECT_EQ(o.NumberOfRvaAndSizes, 16u);
  EXPECT_EQ(o.AddressOfEntryPoint, 0x1010u);
  EXPECT_EQ(o.BaseOfCode, 0x1000u);
  EXPECT_EQ(o.SizeOfCode, 0x200u);
  EXPECT_EQ(o.SizeOfImage, 0x8000u);
  EXPECT_NE(o.SizeOfStackReserve, 0u);

  ASSERT_EQ(f.sections.size(), std::size(DEFAULT_SECTIONS));
  for (size_t i = 0; i < f.sections.size(); ++i) {
    const auto& s = f.sections[i];
    const auto& want = DEFAULT_SECTIONS[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(section_name(s), want.name);
    EXPECT_EQ(s.VirtualAddress, want.virtual_address);
    EXPECT_EQ(s.VirtualSize, want.virtual_size);
    EXPECT_EQ(s.Characteristics, want.characteristics);
    EXPECT_EQ(s.PointerToRawData % 0x200, 0u);
    EXPECT_EQ(s.SizeOfRawData % 0x200, 0u);
    EXPECT_GE(s.PointerToRawData, o.SizeOfHeaders);
    if (i > 0)
      EXPECT_EQ(s.PointerToRawData, f.sections[i - 1].PointerToRawData + f.sections[i - 1].SizeOfRawData);
    EXPECT_EQ(s.PointerToRelocations, 0u);
    EXPECT_EQ(s.NumberOfRelocations, 0u);
  }
  // The .bss tail is memory only: .data's file bytes stop at 0x1010, rounded to 0x1200.
  EXPECT_EQ(find_section(f, ".data")->SizeOfRawData, 0x1200u);
  EXPECT_EQ(pe.size(), f.sections.back().PointerToRawData + f.sections.back().SizeOfRawData);

  const auto& relocs = o.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  EXPECT_EQ(relocs.VirtualAddress, 0x7000u);
  EXPECT_EQ(relocs.Size, 28u);

  // File contents of every converted section are the ELF's, except the relocated words.
  auto elf = elf_image;
  for (const auto& s : f.sections) {
    const std::string name = section_name(s);
    const elf_builder_section* from = elf_builder_find_section(&elf, name);
    if (from == nullptr)
      continue;  // .reloc
    SCOPED_TRACE(name);
    std::vector<uint8_t> raw(pe.begin() + s.PointerToRawData, pe.begin() + s.PointerToRawData + s.SizeOfRawData);
    std::vector<uint8_t> want = from->data;
    for (const auto& p : DEFAULT_POINTERS)
      if (p.location >= from->address && p.location < from->address + want.size())
        std::memcpy(want.data() + (p.location - from->address), raw.data() + (p.location - from->address), 8);
    want.resize(s.SizeOfRawData, 0);
    EXPECT_EQ(raw, want);
  }
}

TEST(elf2pe, reserves_zeroed_header_room_for_appended_sections) {
  const std::vector<uint8_t> pe = convert_default();
  const pe_file f = parse_pe(pe);
  const uint32_t size_of_headers = f.nt.OptionalHeader.SizeOfHeaders;
  EXPECT_EQ(size_of_headers % 0x200, 0u);
  ASSERT_GE(size_of_headers, f.section_table_end);
  EXPECT_GE((size_of_headers - f.section_table_end) / sizeof(pe_section_header), ELF2PE_RESERVED_SECTION_HEADERS);
  EXPECT_TRUE(std::all_of(pe.begin() + static_cast<ptrdiff_t>(f.section_table_end), pe.begin() + size_of_headers,
                          [](uint8_t b) { return b == 0; }));
  for (const auto& s : f.sections) {
    EXPECT_GE(s.VirtualAddress, size_of_headers) << section_name(s);
    EXPECT_GE(s.PointerToRawData, size_of_headers) << section_name(s);
  }
}

TEST(elf2pe, base_relocations_decode_to_the_relocation_offsets) {
  const std::vector<uint8_t> pe = convert_default();
  const std::vector<uint8_t> memory = load_image(pe, ELF2PE_IMAGE_BASE);
  std::vector<uint32_t> want;
  for (const auto& p : DEFAULT_POINTERS)
    want.push_back(p.location);
  EXPECT_EQ(decode_base_relocations(memory, parse_pe(pe)), want);
}

TEST(elf2pe, written_pointers_hold_the_target_at_the_preferred_base) {
  const std::vector<uint8_t> pe = convert_default();
  const pe_file f = parse_pe(pe);
  const pe_section_header* data = find_section(f, ".data");
  ASSERT_NE(data, nullptr);
  for (const auto& p : DEFAULT_POINTERS) {
    SCOPED_TRACE(p.location);
    EXPECT_EQ(read_at<uint64_t>(pe, data->PointerToRawData + (p.location - data->VirtualAddress)),
              ELF2PE_IMAGE_BASE + p.target);
  }
}

TEST(elf2pe, relocated_image_holds_correct_pointers_at_any_base) {
  const std::vector<uint8_t> pe = convert_default();
  elf_builder_image elf_image = elf_builder_default_image();
  const std::vector<uint8_t> elf_rodata = elf_builder_find_section(&elf_image, ".rodata")->data;
  for (uint64_t base : {ELF2PE_IMAGE_BASE, uint64_t{0x100000}, uint64_t{0x7ffe5000}, uint64_t{0xffff800012340000}}) {
    SCOPED_TRACE(base);
    const std::vector<uint8_t> memory = load_image(pe, base);
    for (const auto& p : DEFAULT_POINTERS)
      EXPECT_EQ(read_at<uint64_t>(memory, p.location), base + p.target);
    EXPECT_TRUE(std::all_of(memory.begin() + 0x4010, memory.begin() + 0x4400, [](uint8_t b) { return b == 0; }))
        << ".bss is not zero";
    EXPECT_TRUE(std::equal(elf_rodata.begin(), elf_rodata.end(), memory.begin() + 0x2000));
  }
}

// Moves every allocated address at or above from by delta, as a different link would.
void move_image(elf_builder_image* image, uint64_t from, uint64_t delta) {
  auto move = [&](uint64_t* address) {
    if (*address >= from)
      *address += delta;
  };
  for (auto& s : image->sections)
    if ((s.flags & SHF_ALLOC) != 0)
      move(&s.address);
  for (auto& r : image->relocations) {
    if (elf64_r_type(r.r_info) == R_X86_64_NONE)
      continue;
    move(&r.r_offset);
    uint64_t target = static_cast<uint64_t>(r.r_addend);
    move(&target);
    r.r_addend = static_cast<int64_t>(target);
  }
  move(&image->entry);
  move(&image->rela_address);
  move(&image->dynamic_address);
}

TEST(elf2pe, other_link_addresses_give_the_same_image) {
  struct layout_case {
    const char* name;
    uint64_t from;
    uint64_t delta;
  };
  // .text at 0 leaves no room for the headers: the image must move up by one page. A link at
  // 2 MiB must come down to the same RVAs.
  const layout_case cases[] = {{"text at 0", 0x1000, uint64_t{0} - 0x1000}, {"linked at 2 MiB", 0, 0x200000}};
  const std::vector<uint8_t> want = convert_default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    elf_builder_image image = elf_builder_default_image();
    move_image(&image, c.from, c.delta);
    EXPECT_EQ(convert(elf_builder_build(image)), want);
  }
}

TEST(elf2pe, image_without_relocations_has_no_reloc_section) {
  elf_builder_image image = elf_builder_default_image();
  image.relocations.clear();
  const std::vector<uint8_t> pe = convert(elf_builder_build(image));
  const pe_file f = parse_pe(pe);
  EXPECT_EQ(f.sections.size(), std::size(DEFAULT_SECTIONS) - 1);
  EXPECT_EQ(find_section(f, ".reloc"), nullptr);
  EXPECT_EQ(f.nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress, 0u);
  EXPECT_EQ(f.nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size, 0u);
  EXPECT_EQ(f.nt.FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED, 0);
  EXPECT_EQ(f.nt.OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE,
            IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
  EXPECT_EQ(f.nt.OptionalHeader.SizeOfImage, 0x7000u);
}

TEST(elf2pe, writes_the_requested_subsystem) {
  std::vector<uint8_t> pe;
  std::string error;
  elf2pe_options options;
  options.subsystem = IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  ASSERT_TRUE(elf2pe_convert(elf_builder_build(elf_builder_default_image()), options, &pe, &error)) << error;
  EXPECT_EQ(parse_pe(pe).nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
}

// File offset of a section's header. The builder writes the image's sections in order after the
// null one, then .rela.dyn, .dynamic and .shstrtab.
size_t section_header_offset(const std::vector<uint8_t>& bytes, const elf_builder_image& image,
                             const std::string& name) {
  std::vector<std::string> names;
  for (const auto& s : image.sections)
    names.push_back(s.name);
  names.insert(names.end(), {".rela.dyn", ".dynamic", ".shstrtab"});
  const size_t index = static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  EXPECT_LT(index, names.size()) << name;
  return read_at<elf64_header>(bytes, 0).e_shoff + (index + 1) * sizeof(elf64_section_header);
}

template <typename F>
void patch_header(std::vector<uint8_t>* bytes, F change) {
  auto h = read_at<elf64_header>(*bytes, 0);
  change(&h);
  write_at(bytes, 0, h);
}

template <typename F>
void patch_section_header(std::vector<uint8_t>* bytes, const std::string& name, F change) {
  const size_t at = section_header_offset(*bytes, elf_builder_default_image(), name);
  auto sh = read_at<elf64_section_header>(*bytes, at);
  change(&sh);
  write_at(bytes, at, sh);
}

void add_dynamic(elf_builder_image* image, int64_t tag, uint64_t value) {
  elf64_dyn d{};
  d.d_tag = tag;
  d.d_un.d_val = value;
  image->dynamic.push_back(d);
}

elf_builder_section& section(elf_builder_image* image, const char* name) {
  return *elf_builder_find_section(image, name);
}

struct rejection_case {
  const char* name;
  void (*change_image)(elf_builder_image*);
  void (*change_bytes)(std::vector<uint8_t>*);
  const char* want_error;
};

const rejection_case REJECTION_CASES[] = {
    {"unsupported relocation type",
     [](elf_builder_image* i) { i->relocations[0].r_info = elf64_r_info(1, R_X86_64_GLOB_DAT); }, nullptr,
     "unsupported relocation R_X86_64_GLOB_DAT (type 6) at 0x3000"},
    {"unknown relocation type", [](elf_builder_image* i) { i->relocations[1].r_info = elf64_r_info(0, 200); }, nullptr,
     "unsupported relocation type 200 at 0x3008"},
    {"relocation in the .bss tail", [](elf_builder_image* i) { i->relocations[0].r_offset = 0x4200; }, nullptr,
     "relocation R_X86_64_RELATIVE at 0x4200 lies outside the converted sections' data"},
    {"relocation in a dropped section", [](elf_builder_image* i) { i->relocations[0].r_offset = 0x4010; }, nullptr,
     "relocation R_X86_64_RELATIVE at 0x4010 lies outside the converted sections' data"},
    {"relocation across a section end", [](elf_builder_image* i) { i->relocations[4].r_offset = 0x400c; }, nullptr,
     "relocation R_X86_64_RELATIVE at 0x400c lies outside the converted sections' data"},
    {"relocation target outside the sections", [](elf_builder_image* i) { i->relocations[0].r_addend = 0x9000; },
     nullptr, "relocation at 0x3000 points at 0x9000, which is not inside a converted section"},
    {"overlapping relocations",
     [](elf_builder_image* i) {
       i->relocations.push_back({0x3004, elf64_r_info(0, R_X86_64_RELATIVE), 0x2000});
     },
     nullptr, "relocations at 0x3000 and 0x3004 overlap"},
    {"misaligned section", [](elf_builder_image* i) { section(i, ".rodata").address = 0x2010; }, nullptr,
     "section .rodata at 0x2010 is not 4096-aligned"},
    {"misaligned NOBITS section after read-only data",
     [](elf_builder_image* i) {
       section(i, ".bss").address = 0x6100;
       section(i, ".bss").nobits_size = 0x10;
     },
     nullptr, "section .bss at 0x6100 is not 4096-aligned"},
    {"name longer than 8 bytes", [](elf_builder_image* i) { section(i, ".rodata").name = ".rodata.x"; }, nullptr,
     "section name .rodata.x is longer than 8 bytes"},
    {"name of the generated section", [](elf_builder_image* i) { section(i, ".rodata").name = ".reloc"; }, nullptr,
     "section name .reloc is reserved"},
    {"writable code", [](elf_builder_image* i) { section(i, ".text").flags |= SHF_WRITE; }, nullptr,
     "section .text is both writable and executable"},
    {"overlapping sections", [](elf_builder_image* i) { section(i, ".rodata").data.resize(0x1001); }, nullptr,
     "section .data at 0x3000 overlaps section .rodata"},
    {"thread-local section",
     [](elf_builder_image* i) {
       i->sections.push_back({".tdata", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, 0x7000, {1, 2}, 0, 0});
     },
     nullptr, "section .tdata is thread-local"},
    {"entry outside code", [](elf_builder_image* i) { i->entry = 0x2000; }, nullptr,
     "entry point 0x2000 is not inside an executable section"},
    {"wrong machine", [](elf_builder_image* i) { i->machine = EM_386; }, nullptr, "ELF machine 3 is not x86-64"},
    {"fixed-address executable", [](elf_builder_image* i) { i->type = ET_EXEC; }, nullptr,
     "ET_EXEC is linked for a fixed address"},
    {"object file", [](elf_builder_image* i) { i->type = ET_REL; }, nullptr, "ELF type 1 is not ET_DYN"},
    {"DT_NEEDED", [](elf_builder_image* i) { add_dynamic(i, DT_NEEDED, 1); }, nullptr,
     "unsupported dynamic entry DT_NEEDED"},
    {"DT_TEXTREL", [](elf_builder_image* i) { add_dynamic(i, DT_TEXTREL, 0); }, nullptr,
     "unsupported dynamic entry DT_TEXTREL"},
    {"DF_TEXTREL", [](elf_builder_image* i) { add_dynamic(i, DT_FLAGS, DF_TEXTREL); }, nullptr,
     "unsupported dynamic entry DT_FLAGS with DF_TEXTREL"},
    {"DT_RELR", [](elf_builder_image* i) { add_dynamic(i, DT_RELR, 0x300); }, nullptr,
     "unsupported dynamic entry DT_RELR"},
    {"DT_REL", [](elf_builder_image* i) { add_dynamic(i, DT_REL, 0x300); }, nullptr,
     "unsupported dynamic entry DT_REL"},
    {"SHT_REL section",
     [](elf_builder_image* i) {
       i->sections.push_back({".rel.dyn", SHT_REL, SHF_ALLOC, 0x400, std::vector<uint8_t>(16, 0), 0, 16});
     },
     nullptr, "section .rel.dyn holds SHT_REL relocations"},
    {"relocation table outside the converted ones",
     [](elf_builder_image* i) {
       add_dynamic(i, DT_JMPREL, 0x5000);
       add_dynamic(i, DT_PLTRELSZ, sizeof(elf64_rela));
     },
     nullptr, "DT_JMPREL table at 0x5000 is not an allocated SHT_RELA section"},
    {"DT_RELA beyond its section", [](elf_builder_image* i) { add_dynamic(i, DT_RELA, 0x308); }, nullptr,
     "DT_RELA table at 0x308 is not an allocated SHT_RELA section"},
    {"garbage", nullptr, [](std::vector<uint8_t>* b) { b->assign(256, 0x5a); }, "not an ELF file (bad magic)"},
    {"truncated ELF header", nullptr, [](std::vector<uint8_t>* b) { b->resize(40); },
     "file too small for an ELF header"},
    {"truncated section header table", nullptr, [](std::vector<uint8_t>* b) { b->pop_back(); },
     "section header table at"},
    {"ELF32", nullptr, [](std::vector<uint8_t>* b) { (*b)[EI_CLASS] = ELFCLASS32; }, "not an ELF64 file"},
    {"big-endian", nullptr, [](std::vector<uint8_t>* b) { (*b)[EI_DATA] = ELFDATA2MSB; },
     "not a little-endian ELF file"},
    {"program headers outside the file", nullptr,
     [](std::vector<uint8_t>* b) { patch_header(b, [](elf64_header* h) { h->e_phoff = ~uint64_t{0} - 8; }); },
     "program header table at"},
    {"section name table index", nullptr,
     [](std::vector<uint8_t>* b) { patch_header(b, [](elf64_header* h) { h->e_shstrndx = h->e_shnum; }); },
     "section name table index"},
    {"section data outside the file", nullptr,
     [](std::vector<uint8_t>* b) {
       const uint64_t size = b->size();
       patch_section_header(b, ".text", [size](elf64_section_header* s) { s->sh_offset = size - 0x40; });
     },
     "data at"},
    {"section name outside the name table", nullptr,
     [](std::vector<uint8_t>* b) {
       patch_section_header(b, ".text", [](elf64_section_header* s) { s->sh_name = 0xffffff; });
     },
     "has a name outside the name table"},
    {"relocation entry size", nullptr,
     [](std::vector<uint8_t>* b) {
       patch_section_header(b, ".rela.dyn", [](elf64_section_header* s) { s->sh_entsize = 16; });
     },
     "relocation section .rela.dyn has entries of 16 bytes, not 24"},
};

TEST(elf2pe, rejects_what_a_pe_image_cannot_express) {
  for (const auto& c : REJECTION_CASES) {
    SCOPED_TRACE(c.name);
    elf_builder_image image = elf_builder_default_image();
    if (c.change_image != nullptr)
      c.change_image(&image);
    std::vector<uint8_t> elf = elf_builder_build(image);
    if (c.change_bytes != nullptr)
      c.change_bytes(&elf);
    const std::vector<uint8_t> untouched = {1, 2, 3};
    std::vector<uint8_t> pe = untouched;
    std::string error;
    EXPECT_FALSE(elf2pe_convert(elf, {}, &pe, &error));
    EXPECT_NE(error.find(c.want_error), std::string::npos) << "error: " << error;
    EXPECT_EQ(pe, untouched);
  }
}

TEST(elf2pe, accepts_a_page_aligned_nobits_section) {
  elf_builder_image image = elf_builder_default_image();
  image.sections.push_back({".bss2", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x7000, {}, 0x2345, 0});
  const std::vector<uint8_t> pe = convert(elf_builder_build(image));
  const pe_file f = parse_pe(pe);
  const pe_section_header* bss = find_section(f, ".bss2");
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(bss->VirtualAddress, 0x7000u);
  EXPECT_EQ(bss->VirtualSize, 0x2345u);
  EXPECT_EQ(bss->SizeOfRawData, 0u);
  EXPECT_EQ(bss->PointerToRawData, 0u);
  EXPECT_EQ(find_section(f, ".reloc")->VirtualAddress, 0xa000u);
}

TEST(elf2pe, ignores_inactive_section_headers) {
  // SHT_NULL marks a header as unused: its offset and size mean nothing, even far off the file.
  elf_builder_image image = elf_builder_default_image();
  image.sections.push_back({".unused", SHT_NULL, SHF_ALLOC, 0x8000, {}, 0, 0});
  std::vector<uint8_t> elf = elf_builder_build(image);
  const size_t at = section_header_offset(elf, image, ".unused");
  auto sh = read_at<elf64_section_header>(elf, at);
  sh.sh_offset = 0xffff0000;
  sh.sh_size = 0x10000;
  write_at(&elf, at, sh);
  const pe_file f = parse_pe(convert(elf));
  EXPECT_EQ(f.sections.size(), std::size(DEFAULT_SECTIONS));
  EXPECT_EQ(find_section(f, ".unused"), nullptr);
}

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The real linker output: converted, loaded at an address the host picks, each section given
// the protection its Characteristics ask for, and entered as an EFI entry point.
TEST(elf2pe, lld_linked_program_runs_after_conversion) {
  const std::vector<uint8_t> pe = convert(read_file(ELF2PE_SAMPLE_PATH));
  ASSERT_FALSE(pe.empty());
  const pe_file f = parse_pe(pe);
  std::vector<std::string> names;
  for (const auto& s : f.sections)
    names.push_back(section_name(s));
  EXPECT_EQ(names, (std::vector<std::string>{".text", ".rodata", ".data", ".sbat", ".cvmagic", ".reloc"}));
  const pe_section_header* cvmagic = find_section(f, ".cvmagic");
  ASSERT_NE(cvmagic, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pe.data() + cvmagic->PointerToRawData)),
            "#### LoaderInfo: corvane-stub sample ####");

  const size_t size = f.nt.OptionalHeader.SizeOfImage;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  struct unmap_on_exit {
    void* address;
    size_t size;
    ~unmap_on_exit() { munmap(address, size); }
  } unmap{mapping, size};
  auto* memory = static_cast<uint8_t*>(mapping);
  load_image(pe, f, reinterpret_cast<uint64_t>(memory), std::span<uint8_t>(memory, size));
  ASSERT_FALSE(HasFatalFailure()) << "not entering an image that did not load";
  for (const auto& s : f.sections) {
    int protection = PROT_READ;
    if ((s.Characteristics & IMAGE_SCN_MEM_WRITE) != 0)
      protection |= PROT_WRITE;
    if ((s.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0)
      protection |= PROT_EXEC;
    const size_t length = (s.VirtualSize + 0xfffu) & ~size_t{0xfff};
    ASSERT_EQ(mprotect(memory + s.VirtualAddress, length, protection), 0) << section_name(s);
  }
  using efi_entry = uint64_t(__attribute__((ms_abi))*)(void*, void*);
  const auto entry = reinterpret_cast<efi_entry>(memory + f.nt.OptionalHeader.AddressOfEntryPoint);
  const int n = 7;
  // twice + square + 't' + 's' + "corvane"[1] + calls
  EXPECT_EQ(entry(nullptr, reinterpret_cast<void*>(uintptr_t{n})), 2 * n + n * n + 't' + 's' + 'o' + 1u);
  EXPECT_EQ(entry(nullptr, reinterpret_cast<void*>(uintptr_t{n})), 2 * n + n * n + 't' + 's' + 'o' + 2u);
}

}  // namespace
