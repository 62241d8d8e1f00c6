// PE header checks, section tables from files and loaded images, section location with its
// bounds, the profile split, and the guards on programming errors.
#include "src/boot/pe.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/efi/devicetree.h"
#include "src/boot/chid.h"
#include "src/boot/hwids.h"
#include "test/fake-firmware/config-tables.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-devicetree-builder.h"
#include "test/unit/builders/stub-pe-builder.h"
#include "test/unit/builders/stub-smbios-builder.h"

// Internal linkage: other tests may print records their own way.
static void PrintTo(const located_section& s, std::ostream* os) {
  *os << "{memory " << s.memory_size << " at " << s.memory_offset << ", file " << s.file_size << " at " << s.file_offset
      << "}";
}

namespace {

class pe : public stub_test {};

using section_records = std::array<located_section, UKI_SECTION_COUNT>;

constexpr located_section SENTINEL = {0x5e5e, 0x5e5e, 0x5e5e, 0x5e5e};

section_records sentinel_records() {
  section_records r;
  r.fill(SENTINEL);
  return r;
}

// The bytes of a located range, as text for readable failures; the caller has checked the range.
std::string text_at(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size) {
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset), size);
}

located_section record_of(const pe_section_header& h) {
  return {h.VirtualSize, h.VirtualAddress, std::min(h.SizeOfRawData, h.VirtualSize), h.PointerToRawData};
}

struct section_table {
  const pe_section_header* table = nullptr;
  size_t n = 0;
  uint32_t size_of_image = 0;
};

section_table table_of(std::span<const uint8_t> bytes) {
  section_table t;
  EXPECT_EQ(pe_section_table_from_base(bytes, &t.table, &t.n, &t.size_of_image), EFI_SUCCESS);
  return t;
}

uint64_t base_of(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<uintptr_t>(bytes.data());
}

// An image whose sections carry only names, each with contents that tell them apart.
pe_builder_image image_of(std::initializer_list<const char*> names) {
  pe_builder_image image;
  for (const char* name : names)
    image.sections.push_back(
        pe_builder_text_section(name, std::string(name) + " #" + std::to_string(image.sections.size())));
  return image;
}

bool verify(const std::vector<uint8_t>& bytes, uint32_t e_lfanew, bool allow_compatibility) {
  return verify_pe(reinterpret_cast<const pe_dos_header*>(bytes.data()),
                   reinterpret_cast<const pe_image_headers64*>(bytes.data() + e_lfanew), allow_compatibility);
}

struct verify_case {
  const char* name;
  void (*change)(pe_builder_image*);
  bool native;  // allow_compatibility false
  bool compat;  // allow_compatibility true
};

const verify_case VERIFY_CASES[] = {
    {"PE32+", [](pe_builder_image*) {}, true, true},
    {"bad signature", [](pe_builder_image* i) { i->signature = 0x00014550; }, false, false},
    {"i386", [](pe_builder_image* i) { i->machine = IMAGE_FILE_MACHINE_I386; }, false, false},
    {"arm64", [](pe_builder_image* i) { i->machine = IMAGE_FILE_MACHINE_ARM64; }, false, false},
    {"machine 0", [](pe_builder_image* i) { i->machine = IMAGE_FILE_MACHINE_UNKNOWN; }, false, true},
    {"no sections", [](pe_builder_image* i) { i->number_of_sections = 0; }, false, false},
    {"magic 0x30b", [](pe_builder_image* i) { i->optional_magic = 0x30b; }, false, false},
    {"PE32", [](pe_builder_image* i) { i->pe32 = true; }, true, true},
    {"PE32 optional header 143",
     [](pe_builder_image* i) {
       i->pe32 = true;
       i->size_of_optional_header = 143;
     },
     false, false},
    {"PE32 optional header 144, 6 directories",
     [](pe_builder_image* i) {
       i->pe32 = true;
       i->size_of_optional_header = 144;
       i->number_of_rva_and_sizes = 6;
     },
     true, true},
    {"PE32+ optional header 159", [](pe_builder_image* i) { i->size_of_optional_header = 159; }, false, false},
    {"PE32+ optional header 160, 6 directories",
     [](pe_builder_image* i) {
       i->size_of_optional_header = 160;
       i->number_of_rva_and_sizes = 6;
     },
     true, true},
    {"5 directories", [](pe_builder_image* i) { i->number_of_rva_and_sizes = 5; }, false, false},
};

TEST_F(pe, verify_pe_judges_each_header_field) {
  for (const auto& c : VERIFY_CASES) {
    SCOPED_TRACE(c.name);
    pe_builder_image image = pe_builder_default_image();
    c.change(&image);
    const std::vector<uint8_t> bytes = pe_builder_build(image);
    EXPECT_EQ(verify(bytes, image.e_lfanew, false), c.native);
    EXPECT_EQ(verify(bytes, image.e_lfanew, true), c.compat);
  }
}

// Every fault of the builder against every reader: header faults are EFI_LOAD_ERROR with nothing
// written, section faults leave the headers good and the bad section unlocated.
struct fault_case {
  pe_builder_fault fault;
  efi_status want;
  int unlocated;  // the uki_section that must stay unlocated, or -1
  // pe_buffer_has_signature walks the headers only, not the section table.
  bool table_fault = false;
};

const fault_case FAULT_CASES[] = {
    {pe_builder_fault::bad_dos_magic, EFI_LOAD_ERROR, -1},
    {pe_builder_fault::short_e_lfanew, EFI_LOAD_ERROR, -1},
    {pe_builder_fault::e_lfanew_past_end, EFI_LOAD_ERROR, -1},
    {pe_builder_fault::bad_signature, EFI_LOAD_ERROR, -1},
    {pe_builder_fault::foreign_machine, EFI_LOAD_ERROR, -1},
    {pe_builder_fault::compat_machine, EFI_LOAD_ERROR, -1},
    {pe_builder_fault::zero_sections, EFI_LOAD_ERROR, -1},
    {pe_builder_fault::bad_optional_magic, EFI_LOAD_ERROR, -1},
    {pe_builder_fault::pe32, EFI_SUCCESS, -1},
    {pe_builder_fault::short_optional_header, EFI_LOAD_ERROR, -1},
    {pe_builder_fault::few_data_directories, EFI_LOAD_ERROR, -1},
    {pe_builder_fault::truncated_headers, EFI_LOAD_ERROR, -1},
    {pe_builder_fault::section_table_past_end, EFI_LOAD_ERROR, -1, true},
    {pe_builder_fault::section_past_image_end, EFI_SUCCESS, UKI_SECTION_CMDLINE},
    {pe_builder_fault::overlapping_sections, EFI_SUCCESS, -1},
    {pe_builder_fault::absurd_section_size, EFI_SUCCESS, UKI_SECTION_SBAT},
    {pe_builder_fault::size_of_image_beyond_file, EFI_SUCCESS, -1},
};

const char* fault_name(pe_builder_fault fault) {
  for (const auto& f : PE_BUILDER_FAULTS)
    if (f.fault == fault)
      return f.name;
  return "?";
}

TEST_F(pe, every_reader_reports_header_faults_and_passes_over_bad_sections) {
  constexpr int PAYLOAD[] = {UKI_SECTION_KIVAR, UKI_SECTION_OSREL, UKI_SECTION_CMDLINE, UKI_SECTION_SBAT};
  for (const auto& c : FAULT_CASES) {
    SCOPED_TRACE(fault_name(c.fault));
    pe_builder_image image = pe_builder_default_image();
    pe_builder_apply_fault(&image, c.fault);
    const std::vector<uint8_t> file = pe_builder_build(image);
    const std::vector<uint8_t> loaded = pe_builder_build_loaded(image);

    const pe_section_header* table = reinterpret_cast<const pe_section_header*>(0x1);
    size_t n = 77;
    uint32_t size_of_image = 77;
    EXPECT_EQ(pe_section_table_from_base(file, &table, &n, &size_of_image), c.want);
    bool has_signature = true;
    EXPECT_EQ(pe_buffer_has_signature(file, &has_signature), c.table_fault ? EFI_SUCCESS : c.want);
    section_records from_file = sentinel_records();
    EXPECT_EQ(pe_buffer_locate_sections(file, from_file), c.want);
    section_records from_memory = sentinel_records();
    EXPECT_EQ(pe_memory_locate_sections(loaded, from_memory), c.want);

    if (c.want != EFI_SUCCESS) {
      EXPECT_EQ(table, reinterpret_cast<const pe_section_header*>(0x1));
      EXPECT_EQ(n, 77u);
      EXPECT_EQ(size_of_image, 77u);
      EXPECT_EQ(has_signature, !c.table_fault);
      EXPECT_EQ(from_file, sentinel_records());
      EXPECT_EQ(from_memory, sentinel_records());
      continue;
    }
    EXPECT_FALSE(has_signature);
    for (int index : PAYLOAD) {
      const size_t i = static_cast<size_t>(index);
      SCOPED_TRACE(uki_section_names[i]);
      const bool want_located = index != c.unlocated;
      EXPECT_EQ(from_file[i] != SENTINEL, want_located);
      EXPECT_EQ(from_memory[i] != SENTINEL, want_located);
      if (!want_located)
        continue;
      // What was located can be read: the file range inside the file, the memory range inside
      // the mapping, with the section's own bytes there.
      const located_section& f = from_file[i];
      const located_section& m = from_memory[i];
      ASSERT_LE(f.file_offset + f.file_size, file.size());
      ASSERT_LE(m.memory_offset + m.memory_size, loaded.size());
      const auto* want = pe_builder_find_section(&image, uki_section_names[i]);
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(text_at(file, f.file_offset, f.file_size), std::string(want->data.begin(), want->data.end()));
      // A moved section keeps its bytes where the layout put them (and another's lie under it).
      if (!want->virtual_address)
        EXPECT_EQ(text_at(loaded, m.memory_offset, m.memory_size), std::string(want->data.begin(), want->data.end()));
    }
  }
}

// The smallest acceptable header: PE32+ with directories 0-5 at 0x40 and one section. The table
// ends 40 bytes before the 264 that every header walk needs, so only that rule can refuse a
// file of 263 bytes after e_lfanew.
void make_minimal(pe_builder_image* i, size_t cut) {
  i->e_lfanew = 0x40;
  i->size_of_optional_header = 160;
  i->number_of_rva_and_sizes = 6;
  i->sections.resize(1);
  i->file_size = 0x40 + 264 - cut;
}

TEST_F(pe, section_table_bounds_are_exact) {
  struct bound_case {
    const char* name;
    void (*change)(pe_builder_image*);
    efi_status want;
  };
  const bound_case cases[] = {
      {"e_lfanew 64", [](pe_builder_image* i) { i->e_lfanew = 64; }, EFI_SUCCESS},
      {"e_lfanew 63", [](pe_builder_image* i) { i->e_lfanew_field = 63; }, EFI_LOAD_ERROR},
      {"unaligned PE header", [](pe_builder_image* i) { i->e_lfanew = 0x81; }, EFI_SUCCESS},
      {"63 bytes", [](pe_builder_image* i) { i->file_size = 63; }, EFI_LOAD_ERROR},
      {"e_lfanew at the end",
       [](pe_builder_image* i) {
         i->e_lfanew_field = 0x200;
         i->file_size = 0x200;
       },
       EFI_LOAD_ERROR},
      {"264 bytes after e_lfanew", [](pe_builder_image* i) { make_minimal(i, 0); }, EFI_SUCCESS},
      {"263 bytes after e_lfanew", [](pe_builder_image* i) { make_minimal(i, 1); }, EFI_LOAD_ERROR},
      {"table one byte short",
       [](pe_builder_image* i) {
         make_minimal(i, 0);
         i->sections.resize(3);
         i->file_size = 0x40 + 264 + 39;
       },
       EFI_LOAD_ERROR},
      {"table offset past the end",
       [](pe_builder_image* i) {
         i->size_of_optional_header = 0xffff;
         i->file_size = 0x1000;
       },
       EFI_LOAD_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pe_builder_image image = pe_builder_default_image();
    c.change(&image);
    const std::vector<uint8_t> file = pe_builder_build(image);
    const pe_section_header* table = nullptr;
    size_t n = 0;
    uint32_t size_of_image = 0;
    ASSERT_EQ(pe_section_table_from_base(file, &table, &n, &size_of_image), c.want);
    if (c.want != EFI_SUCCESS)
      continue;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(table), file.data() + pe_builder_section_table_offset(image));
    EXPECT_EQ(n, image.sections.size());
    const std::vector<pe_section_header> want = pe_builder_headers(image);
    EXPECT_EQ(std::memcmp(table, want.data(), n * sizeof(pe_section_header)), 0);
    EXPECT_NE(size_of_image, 0u);
    EXPECT_EQ(pe_section_table_from_base(file, &table, &n, nullptr), EFI_SUCCESS);  // SizeOfImage optional
  }
}

TEST_F(pe, section_names_match_up_to_eight_bytes) {
  struct name_case {
    const char header[8];
    const char* wanted;
    bool equal;
  };
  const name_case cases[] = {
      {{'.', 'p', 'r', 'o', 'f', 'i', 'l', 'e'}, ".profile", true},  // no NUL in the header
      {{'.', 'c', 'm', 'd', 'l', 'i', 'n', 'e'}, ".cmdline", true},
      {".dtb", ".dtb", true},
      {".dt", ".dtb", false},  // three characters and NULs against four
      {".dtb", ".dt", false},
      {{'.', 'd', 't', 'b', 'a', 'u', 't', 'o'}, ".dtb", false},
      {".dtb", ".dtbauto", false},
      {{'.', 'p', 'r', 'o', 'f', 'i', 'l', 'X'}, ".profile", false},
      {{'.', 'p', 'r', 'o', 'f', 'i', 'l', 'e'}, ".profile2", true},  // only 8 bytes are compared
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    EXPECT_EQ(pe_section_name_equal(c.header, c.wanted), c.equal);
  }
}

TEST_F(pe, first_acceptable_section_of_a_name_wins) {
  struct location_case {
    const char* name;
    void (*change)(pe_builder_image*);
    int want_index;  // table index recorded for ".cmdline", -1 for none
  };
  const location_case cases[] = {
      {"first of two", [](pe_builder_image*) {}, 0},
      {"first ends past SizeOfImage", [](pe_builder_image* i) { i->sections[0].virtual_address = 0x7ffff000; }, 1},
      {"first ends exactly at SizeOfImage",
       [](pe_builder_image* i) {
         i->size_of_image = 0x3000;
         i->sections[0].virtual_address = 0x2000;
         i->sections[0].virtual_size = 0x1000;
       },
       0},
      {"first ends one byte past SizeOfImage",
       [](pe_builder_image* i) {
         i->size_of_image = 0x3000;
         i->sections[0].virtual_address = 0x2000;
         i->sections[0].virtual_size = 0x1001;
       },
       1},
      {"both past SizeOfImage",
       [](pe_builder_image* i) {
         i->sections[0].virtual_size = 0xffffffff;
         i->sections[1].virtual_address = 0xffffffff;
       },
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pe_builder_image image = image_of({".cmdline", ".cmdline"});
    c.change(&image);
    const std::vector<uint8_t> file = pe_builder_build(image);
    const section_table t = table_of(file);
    located_section found[1] = {SENTINEL};
    const char* const names[] = {".cmdline", nullptr};
    pe_locate_sections_internal(t.table, t.n, names, 0, t.size_of_image, {}, nullptr, found);
    const located_section want =
        c.want_index < 0 ? SENTINEL : record_of(pe_builder_headers(image)[static_cast<size_t>(c.want_index)]);
    EXPECT_EQ(found[0], want);
  }
}

TEST_F(pe, file_size_is_the_smaller_of_raw_and_virtual_size) {
  pe_builder_image image = image_of({".osrel", ".cmdline"});
  image.sections[0].size_of_raw_data = 4;  // smaller than the 8 bytes of VirtualSize
  image.sections[0].virtual_size = 8;
  image.sections[1].virtual_size = 5;  // the raw size is a whole 0x200
  const std::vector<uint8_t> file = pe_builder_build(image);
  section_records found{};
  ASSERT_EQ(pe_buffer_locate_sections(file, found), EFI_SUCCESS);
  EXPECT_EQ(found[UKI_SECTION_OSREL].file_size, 4u);
  EXPECT_EQ(found[UKI_SECTION_OSREL].memory_size, 8u);
  EXPECT_EQ(found[UKI_SECTION_CMDLINE].file_size, 5u);
  EXPECT_EQ(found[UKI_SECTION_CMDLINE].memory_size, 5u);
}

TEST_F(pe, sections_that_would_wrap_the_address_space_are_passed_over) {
  pe_builder_image image = image_of({".cmdline"});
  const std::vector<uint8_t> file = pe_builder_build(image);
  const section_table t = table_of(file);
  const pe_section_header h = pe_builder_headers(image)[0];
  const uint64_t end = uint64_t{h.VirtualAddress} + h.VirtualSize;
  const char* const names[] = {".cmdline", nullptr};
  struct base_case {
    uint64_t validate_base;
    bool located;
  };
  const base_case cases[] = {{UINT64_MAX - end, true}, {UINT64_MAX - end + 1, false}, {UINT64_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validate_base);
    located_section found[1] = {};
    pe_locate_sections_internal(t.table, t.n, names, c.validate_base, UINT64_MAX, {}, nullptr, found);
    EXPECT_EQ(found[0].memory_size != 0, c.located);
  }
}

TEST_F(pe, locating_writes_only_the_records_it_finds) {
  const std::vector<uint8_t> loaded = pe_builder_build_loaded(image_of({".kivar", ".initrd"}));
  section_records found = sentinel_records();
  ASSERT_EQ(pe_memory_locate_sections(loaded, found), EFI_SUCCESS);
  for (size_t i = 0; i < UKI_SECTION_COUNT; i++) {
    SCOPED_TRACE(uki_section_names[i]);
    EXPECT_EQ(found[i] == SENTINEL, i != UKI_SECTION_KIVAR && i != UKI_SECTION_INITRD);
  }
}

// The section table of the profile example: which table entry each located record comes from.
struct profile_case {
  const char* name;
  uint32_t profile;
  efi_status want;
  std::vector<std::pair<uki_section, size_t>> records;
};

TEST_F(pe, profiles_split_the_table_at_profile_sections) {
  const pe_builder_image image = image_of({".kivar", ".profile", ".cmdline", ".profile", ".cmdline", ".initrd"});
  const std::vector<uint8_t> loaded = pe_builder_build_loaded(image);
  const std::vector<pe_section_header> headers = pe_builder_headers(image);
  const profile_case cases[] = {
      {"base part", UINT32_MAX, EFI_SUCCESS, {{UKI_SECTION_KIVAR, 0}}},
      {"profile 0", 0, EFI_SUCCESS, {{UKI_SECTION_PROFILE, 1}, {UKI_SECTION_CMDLINE, 2}}},
      {"profile 1", 1, EFI_SUCCESS, {{UKI_SECTION_PROFILE, 3}, {UKI_SECTION_CMDLINE, 4}, {UKI_SECTION_INITRD, 5}}},
      {"profile 2", 2, EFI_NOT_FOUND, {}},
      {"profile 4294967294", UINT32_MAX - 1, EFI_NOT_FOUND, {}},
  };
  const section_table t = table_of(loaded);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    section_records found = sentinel_records();
    EXPECT_EQ(pe_locate_profile_sections(t.table, t.n, c.profile, base_of(loaded), t.size_of_image, found), c.want);
    section_records want = sentinel_records();
    for (const auto& [section, index] : c.records)
      want[section] = record_of(headers[index]);
    EXPECT_EQ(found, want);
  }
}

TEST_F(pe, a_profile_overlays_the_base_part) {
  pe_builder_image image = image_of({".kivar", ".cmdline", ".osrel"});
  pe_builder_add_profile(&image, "ID=one\n", {pe_builder_text_section(".cmdline", "console=ttyS0")});
  const std::vector<uint8_t> loaded = pe_builder_build_loaded(image);
  const std::vector<pe_section_header> headers = pe_builder_headers(image);
  const section_table t = table_of(loaded);
  section_records found{};
  ASSERT_EQ(pe_locate_profile_sections(t.table, t.n, UINT32_MAX, base_of(loaded), t.size_of_image, found), EFI_SUCCESS);
  ASSERT_EQ(pe_locate_profile_sections(t.table, t.n, 0, base_of(loaded), t.size_of_image, found), EFI_SUCCESS);
  EXPECT_EQ(found[UKI_SECTION_KIVAR], record_of(headers[0]));
  EXPECT_EQ(found[UKI_SECTION_CMDLINE], record_of(headers[4]));
  EXPECT_EQ(found[UKI_SECTION_OSREL], record_of(headers[2]));
  EXPECT_EQ(found[UKI_SECTION_PROFILE], record_of(headers[3]));
  const located_section& cmdline = found[UKI_SECTION_CMDLINE];
  EXPECT_EQ(text_at(loaded, cmdline.memory_offset, cmdline.memory_size), "console=ttyS0");
}

TEST_F(pe, tables_without_profiles_or_opening_with_one) {
  struct split_case {
    const char* name;
    pe_builder_image image;
    uint32_t profile;
    efi_status want;
    size_t n_located;
  };
  const split_case cases[] = {
      {"no .profile: base is the whole table", image_of({".kivar", ".cmdline"}), UINT32_MAX, EFI_SUCCESS, 2},
      {"no .profile: profile 0 is missing", image_of({".kivar", ".cmdline"}), 0, EFI_NOT_FOUND, 0},
      {"opening .profile: empty base", image_of({".profile", ".kivar"}), UINT32_MAX, EFI_SUCCESS, 0},
      {"opening .profile: profile 0", image_of({".profile", ".kivar"}), 0, EFI_SUCCESS, 2},
      {"last header is .profile", image_of({".kivar", ".profile"}), 0, EFI_SUCCESS, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> loaded = pe_builder_build_loaded(c.image);
    const section_table t = table_of(loaded);
    section_records found{};
    EXPECT_EQ(pe_locate_profile_sections(t.table, t.n, c.profile, base_of(loaded), t.size_of_image, found), c.want);
    EXPECT_EQ(static_cast<size_t>(std::count_if(found.begin(), found.end(),
                                                [](const located_section& s) { return s.memory_size != 0; })),
              c.n_located);
  }
}

TEST_F(pe, missing_tables_find_no_part) {
  section_records found = sentinel_records();
  EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, UINT32_MAX, 0x1000, 0x1000, found), EFI_NOT_FOUND);
  EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, 0, 0x1000, 0x1000, found), EFI_NOT_FOUND);
  const pe_section_header one{};
  EXPECT_EQ(pe_locate_profile_sections(&one, 0, 0, 0x1000, 0x1000, found), EFI_NOT_FOUND);
  EXPECT_EQ(found, sentinel_records());
}

TEST_F(pe, profile_length_runs_to_the_next_profile_or_the_end) {
  const pe_builder_image image = image_of({".profile", ".cmdline", ".initrd", ".profile", ".cmdline"});
  const std::vector<uint8_t> file = pe_builder_build(image);
  const section_table t = table_of(file);
  EXPECT_EQ(pe_section_table_find_profile_length(t.table, t.n, t.table), 3u);
  EXPECT_EQ(pe_section_table_find_profile_length(t.table, t.n, t.table + 3), 2u);
}

TEST_F(pe, file_buffers_never_locate_hardware_specific_sections) {
  const std::vector<uint8_t> file = pe_builder_build(image_of({".dtbauto", ".efifw", ".hwids", ".dtb"}));
  section_records found{};
  ASSERT_EQ(pe_buffer_locate_sections(file, found), EFI_SUCCESS);
  EXPECT_EQ(found[UKI_SECTION_DTBAUTO], located_section{});
  EXPECT_EQ(found[UKI_SECTION_EFIFW], located_section{});
  EXPECT_NE(found[UKI_SECTION_HWIDS].memory_size, 0u);
  EXPECT_NE(found[UKI_SECTION_DTB].memory_size, 0u);
}

TEST_F(pe, file_buffers_clear_sections_whose_raw_data_lies_outside) {
  struct outside_case {
    const char* name;
    void (*change)(pe_builder_image*);
  };
  const outside_case cases[] = {
      {"raw data cut short", [](pe_builder_image* i) { i->file_size = pe_builder_build(*i).size() - 1; }},
      {"raw data pointer past the end", [](pe_builder_image* i) { i->sections[1].pointer_to_raw_data = 0x100000; }},
      {"raw data pointer at 4 GiB", [](pe_builder_image* i) { i->sections[1].pointer_to_raw_data = 0xfffffe00; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pe_builder_image image = image_of({".kivar", ".cmdline"});
    image.sections[1].data.resize(0x200, 'x');  // the raw data ends at the end of the file
    c.change(&image);
    const std::vector<uint8_t> file = pe_builder_build(image);
    section_records found = sentinel_records();
    ASSERT_EQ(pe_buffer_locate_sections(file, found), EFI_SUCCESS);
    EXPECT_EQ(found[UKI_SECTION_KIVAR], record_of(pe_builder_headers(image)[0]));
    EXPECT_EQ(found[UKI_SECTION_CMDLINE], located_section{});  // cleared, not left as it was
    EXPECT_EQ(found[UKI_SECTION_OSREL], SENTINEL);
  }
}

TEST_F(pe, loaded_images_are_bounded_by_what_is_mapped) {
  // The header claims 1 MiB more than the mapping holds; a section inside the claim but past
  // the mapping must not be located.
  pe_builder_image image = image_of({".kivar", ".cmdline"});
  pe_builder_apply_fault(&image, pe_builder_fault::size_of_image_beyond_file);
  image.sections[1].virtual_size = 0x80000;
  const std::vector<uint8_t> loaded = pe_builder_build_loaded(image);
  ASSERT_LT(loaded.size(), *image.size_of_image);
  section_records found{};
  ASSERT_EQ(pe_memory_locate_sections(loaded, found), EFI_SUCCESS);
  EXPECT_EQ(found[UKI_SECTION_KIVAR], record_of(pe_builder_headers(image)[0]));
  EXPECT_EQ(found[UKI_SECTION_CMDLINE], located_section{});
}

// Hardware-ID selection: a machine with known SMBIOS strings, a ".hwids" table built from its
// IDs, and devicetree and firmware blobs as sections of a loaded image.
class pe_hwids : public pe {
 protected:
  fake_config_tables tables;
  std::array<chid_value, CHID_COUNT> ids{};

  pe_hwids() {
    tables.install(fw);
    chid_smbios_cache = {};
    smbios_builder b;
    b.system_information({"Corvane Labs", "Kestrel 14", "42", "Kestrel"});
    b.structure(2, std::vector<uint8_t>{1, 2, 0, 0}, {"Corvane", "KB-1"});
    install_smbios(tables, b.end_of_table().bytes, smbios_entry::bits64);
    ids = chid_compute_for_machine();
  }
};

struct hwids_spec {
  uint32_t type;
  chid_value id;
  std::string compatible;  // empty: offset 0
};

// Entries, an end entry, then the texts.
std::vector<uint8_t> hwids_table(const std::vector<hwids_spec>& entries) {
  std::vector<uint8_t> table((entries.size() + 1) * sizeof(hwids_entry), 0);
  std::string texts;
  for (size_t i = 0; i < entries.size(); i++) {
    hwids_entry e{};
    e.descriptor = entries[i].type << 28;
    std::copy(entries[i].id.begin(), entries[i].id.end(), e.chid);
    if (!entries[i].compatible.empty()) {
      e.compatible_offset = static_cast<uint32_t>(table.size() + texts.size());
      texts += entries[i].compatible + '\0';
    }
    std::memcpy(table.data() + i * sizeof(hwids_entry), &e, sizeof(e));
  }
  table.insert(table.end(), texts.begin(), texts.end());
  return table;
}

// Padded to whole words, as a firmware's table would be placed.
std::vector<uint8_t> dtb(const std::string& compatible) {
  std::vector<uint8_t> blob = devicetree_default(compatible + '\0').build();
  blob.resize((blob.size() + 3) / 4 * 4);
  return blob;
}

// A header_length below 16 still gets the whole 16-byte header, and the id after it.
std::vector<uint8_t> efifw(const std::string& fwid, uint32_t header_length = 16) {
  std::vector<uint8_t> blob(std::max<size_t>(header_length, sizeof(efifw_blob_header)));
  const uint32_t fields[4] = {EFIFW_BLOB_MAGIC, header_length, static_cast<uint32_t>(fwid.size() + 1), 4};
  std::memcpy(blob.data(), fields, sizeof(fields));
  blob.insert(blob.end(), fwid.begin(), fwid.end());
  blob.insert(blob.end(), {0, 'f', 'w', '!', '!'});
  return blob;
}

struct selection_case {
  const char* name;
  std::vector<std::pair<const char*, std::vector<uint8_t>>> sections;
  std::optional<std::vector<uint8_t>> firmware_devicetree;
  std::optional<size_t> want_dtbauto;  // the chosen section's index in the table
  std::optional<size_t> want_efifw;
  std::vector<std::string> want_messages;  // shown at error level, in order
};

TEST_F(pe_hwids, sections_are_chosen_by_hardware_id) {
  const uint32_t DT = HWIDS_ENTRY_DEVICETREE, FW = HWIDS_ENTRY_FIRMWARE;
  const std::vector<uint8_t> matching =
      hwids_table({{DT, ids[11], "acme,a"}, {FW, ids[11], "fw-a"}, {DT, ids[4], "acme,b"}, {FW, ids[4], "fw-b"}});
  const std::vector<uint8_t> garbage(64, 0x5a);
  const chid_value OTHER = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const selection_case cases[] = {
      // CHID 4 wins over CHID 11, listed first; the blobs are tried in table order.
      {"by hardware ID",
       {{".hwids", matching},
        {".dtbauto", dtb("acme,a")},
        {".dtbauto", dtb("acme,b")},
        {".efifw", efifw("fw-a")},
        {".efifw", efifw("fw-b")}},
       std::nullopt,
       2,
       4,
       {}},
      {"no .hwids",
       {{".dtbauto", dtb("acme,b")}, {".efifw", efifw("fw-b")}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {}},
      // Nothing to match is no fault: both messages stay at debug level.
      {"empty .hwids",
       {{".hwids", std::vector<uint8_t>(28)}, {".dtbauto", dtb("acme,b")}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {}},
      {"no entry of this machine",
       {{".hwids", hwids_table({{DT, OTHER, "acme,b"}})}, {".dtbauto", dtb("acme,b")}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {}},
      // Without a panel id CHIDs 15-17 are zero, and zero is compared like any other ID.
      {"a zero ID matches",
       {{".hwids", hwids_table({{DT, {}, "acme,b"}})}, {".dtbauto", dtb("acme,b")}},
       std::nullopt,
       1,
       std::nullopt,
       {}},
      {"an entry without a compatible",
       {{".hwids", hwids_table({{DT, ids[3], ""}})}, {".dtbauto", dtb("acme,b")}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {}},
      {"a compatible no blob carries",
       {{".hwids", matching}, {".dtbauto", dtb("acme,c")}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {}},
      {"a bad type",
       {{".hwids", hwids_table({{3, {}, ""}})}, {".dtbauto", dtb("acme,b")}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"HWID matching failed, no DT blob will be selected: Unsupported", "No UEFI FW will be selected: Unsupported"}},
      {"a bad devicetree is reported and passed over",
       {{".hwids", matching}, {".dtbauto", garbage}, {".dtbauto", dtb("acme,b")}},
       std::nullopt,
       2,
       std::nullopt,
       {"Found bad DT blob in PE section 1"}},
      // Reported once: in the devicetree pass the entry is no firmware entry and the blob is not read.
      {"a bad firmware blob is reported and passed over",
       {{".hwids", matching}, {".efifw", efifw("fw-b", 12)}, {".efifw", efifw("fw-b")}},
       std::nullopt,
       std::nullopt,
       2,
       {"Found bad efifw blob in PE section 1"}},
      // The firmware's devicetree decides, whatever the table says; its firmware entry still counts.
      {"the firmware devicetree decides",
       {{".hwids", matching}, {".dtbauto", dtb("acme,b")}, {".dtbauto", dtb("acme,fw")}, {".efifw", efifw("fw-b")}},
       dtb("acme,fw"),
       2,
       3,
       {}},
      {"a firmware devicetree without a compatible",
       {{".hwids", matching}, {".dtbauto", dtb("acme,b")}},
       std::vector<uint8_t>(64, 0),
       std::nullopt,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pe_builder_image image;
    for (const auto& [name, data] : c.sections)
      image.sections.push_back({.name = name, .data = data});
    const std::vector<uint8_t> loaded = pe_builder_build_loaded(image);
    const std::vector<pe_section_header> headers = pe_builder_headers(image);
    tables.entries.clear();
    if (c.firmware_devicetree)
      tables.add(DEVICETREE_TABLE_GUID, tables.place(*c.firmware_devicetree));
    tables.sync();
    const size_t text_before = console.text().size();
    log_count = 0;

    section_records found{};
    ASSERT_EQ(pe_memory_locate_sections(loaded, found), EFI_SUCCESS);
    EXPECT_EQ(found[UKI_SECTION_DTBAUTO], c.want_dtbauto ? record_of(headers[*c.want_dtbauto]) : located_section{});
    EXPECT_EQ(found[UKI_SECTION_EFIFW], c.want_efifw ? record_of(headers[*c.want_efifw]) : located_section{});
    const std::string text = console.text().substr(text_before);
    EXPECT_EQ(log_count, c.want_messages.size()) << text;
    size_t at = 0;
    for (const std::string& message : c.want_messages) {
      at = text.find(message, at);
      EXPECT_NE(at, std::string::npos) << message << " in " << text;
    }
  }
}

TEST_F(pe_hwids, a_profile_is_served_by_its_own_table) {
  const std::vector<uint8_t> table = hwids_table({{HWIDS_ENTRY_DEVICETREE, ids[3], "acme,b"}});
  pe_builder_image image;
  image.sections.push_back({.name = ".kivar", .data = {1}});
  image.sections.push_back({.name = ".hwids", .data = table});
  image.sections.push_back({.name = ".dtbauto", .data = dtb("acme,b")});
  pe_builder_add_profile(&image, "ID=one\n", {{.name = ".dtbauto", .data = dtb("acme,b")}});
  pe_builder_add_profile(&image, "ID=two\n",
                         {{.name = ".hwids", .data = table}, {.name = ".dtbauto", .data = dtb("acme,b")}});
  const std::vector<uint8_t> loaded = pe_builder_build_loaded(image);
  const std::vector<pe_section_header> headers = pe_builder_headers(image);
  const section_table t = table_of(loaded);

  for (uint32_t profile : {0u, 1u}) {
    SCOPED_TRACE(profile);
    section_records found{};
    ASSERT_EQ(pe_locate_profile_sections(t.table, t.n, profile, base_of(loaded), t.size_of_image, found), EFI_SUCCESS);
    // Profile 0 has no table of its own: the base part's does not serve its blob.
    EXPECT_EQ(found[UKI_SECTION_DTBAUTO], profile == 0 ? located_section{} : record_of(headers[7]));
  }
  section_records base{};
  ASSERT_EQ(pe_locate_profile_sections(t.table, t.n, UINT32_MAX, base_of(loaded), t.size_of_image, base), EFI_SUCCESS);
  EXPECT_EQ(base[UKI_SECTION_DTBAUTO], record_of(headers[2]));
}

TEST_F(pe, signature_is_the_size_of_the_certificate_table) {
  struct signature_case {
    const char* name;
    bool pe32;
    pe_data_directory_entry certificates;
    bool want;
  };
  const signature_case cases[] = {
      {"no table", false, {0, 0}, false},          {"offset without bytes", false, {0x2000, 0}, false},
      {"table", false, {0x2000, 0x100}, true},     {"bytes at offset 0", false, {0, 0x100}, true},
      {"PE32 table", true, {0x2000, 0x100}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pe_builder_image image = pe_builder_default_image();
    image.pe32 = c.pe32;
    image.data_directories[IMAGE_DIRECTORY_ENTRY_SECURITY] = c.certificates;
    bool has_signature = !c.want;
    ASSERT_EQ(pe_buffer_has_signature(pe_builder_build(image), &has_signature), EFI_SUCCESS);
    EXPECT_EQ(has_signature, c.want);
  }
}

TEST_F(pe, data_directories_follow_the_optional_header_format) {
  struct directory_case {
    const char* name;
    bool pe32;
    uint32_t n_directories;
    uint16_t size_of_optional_header;  // 0: the full header
    size_t index;
    bool present;
  };
  const directory_case cases[] = {
      {"PE32+ relocations", false, 16, 0, IMAGE_DIRECTORY_ENTRY_BASERELOC, true},
      {"PE32 relocations", true, 16, 0, IMAGE_DIRECTORY_ENTRY_BASERELOC, true},
      {"PE32+ certificates", false, 16, 0, IMAGE_DIRECTORY_ENTRY_SECURITY, true},
      {"undeclared entry", false, 6, 0, IMAGE_DIRECTORY_ENTRY_DEBUG, false},
      {"entry past the optional header", false, 16, 160, IMAGE_DIRECTORY_ENTRY_DEBUG, false},
      {"last entry inside the optional header", false, 16, 160, IMAGE_DIRECTORY_ENTRY_BASERELOC, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pe_builder_image image = pe_builder_default_image();
    image.pe32 = c.pe32;
    image.number_of_rva_and_sizes = c.n_directories;
    if (c.size_of_optional_header != 0)
      image.size_of_optional_header = c.size_of_optional_header;
    for (size_t i = 0; i < PE_NUMBEROF_DIRECTORY_ENTRIES; i++)
      image.data_directories[i] = {static_cast<uint32_t>(0x1000 * (i + 1)), static_cast<uint32_t>(i + 1)};
    const std::vector<uint8_t> file = pe_builder_build(image);
    const pe_data_directory_entry entry =
        pe_data_directory(reinterpret_cast<const pe_image_headers64*>(file.data() + image.e_lfanew), c.index);
    EXPECT_EQ(entry.VirtualAddress, c.present ? 0x1000 * (c.index + 1) : 0);
    EXPECT_EQ(entry.Size, c.present ? c.index + 1 : 0);
  }
}

TEST_F(pe, programming_errors_are_assertions) {
  const std::vector<uint8_t> file = pe_builder_build(image_of({".cmdline", ".profile"}));
  const section_table t = table_of(file);
  struct death_case {
    const char* message;
    void (*call)(const section_table& t);
  };
  const death_case cases[] = {
      {"Assertion 'base' failed",
       [](const section_table&) {
         const pe_section_header* table = nullptr;
         size_t n = 0;
         pe_section_table_from_base({}, &table, &n, nullptr);
       }},
      {"Assertion 'buffer' failed",
       [](const section_table&) {
         bool has_signature = false;
         pe_buffer_has_signature({}, &has_signature);
       }},
      {"Assertion 'buffer' failed",
       [](const section_table&) {
         section_records found{};
         pe_buffer_locate_sections({}, found);
       }},
      {"Assertion 'base' failed",
       [](const section_table&) {
         section_records found{};
         pe_memory_locate_sections({}, found);
       }},
      {"Assertion 'dos' failed",
       [](const section_table&) {
         pe_image_headers64 headers{};
         verify_pe(nullptr, &headers, false);
       }},
      {"Assertion 'pe' failed",
       [](const section_table&) {
         pe_dos_header dos{};
         verify_pe(&dos, nullptr, false);
       }},
      {"Assertion 'section_table \\|\\| n_section_table == 0' failed",
       [](const section_table&) {
         section_records found{};
         pe_locate_profile_sections(nullptr, 1, UINT32_MAX, 0x1000, 0x1000, found);
       }},
      {"Assertion 'section_table \\|\\| n_section_table == 0' failed",
       [](const section_table&) {
         section_records found{};
         pe_locate_sections_internal(nullptr, 1, uki_section_names, 0, 0, {}, nullptr, found);
       }},
      {"Assertion 'n_section_table > 0' failed",
       [](const section_table& t) {
         section_records found{};
         pe_locate_profile_sections(t.table, 0, UINT32_MAX, 0x1000, 0x1000, found);
       }},
      {"Assertion 'validate_base != 0' failed",
       [](const section_table& t) {
         section_records found{};
         pe_locate_sections(t.table, t.n, uki_section_names, 0, t.size_of_image, found);
       }},
      {"Assertion 'dtb' failed", [](const section_table&) { pe_use_this_dtb(nullptr, 0, {}, nullptr, 0); }},
      {"Assertion 'efifw' failed", [](const section_table&) { pe_use_this_firmware(nullptr, 0, {}, nullptr, 0); }},
      {"Assertion 'start < section_table \\+ n_section_table' failed",
       [](const section_table& t) { pe_section_table_find_profile_length(t.table, t.n, t.table + t.n); }},
      {"Assertion 'start >= section_table' failed",
       [](const section_table& t) { pe_section_table_find_profile_length(t.table + 1, 1, t.table); }},
      {"Assertion 'pe_section_name_equal\\(\\(const char \\*\\) start->Name, \"\\.profile\"\\)' failed",
       [](const section_table& t) { pe_section_table_find_profile_length(t.table, t.n, t.table); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(c.call(t), ::testing::ExitedWithCode(FAKE_HALT_EXIT), c.message);
  }
}

}  // namespace
