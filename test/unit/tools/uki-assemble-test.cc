// UKI assembly: the stub's own PE readers find every appended section (in the file, mapped as a
// loader maps it, and per profile), nothing already in the stub changes but the size fields,
// the header room is respected, and every refusal names its reason.
#include "tools/uki-assemble.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/runtime-services.h"
#include "src/boot/cmdline.h"
#include "src/boot/efi-string.h"
#include "src/boot/pe.h"
#include "src/boot/util.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-pe-builder.h"
#include "tools/elf2pe.h"

namespace {

class uki_assemble_test : public stub_test {};

// Distance from the PE signature to the optional header. Adding it to e_lfanew gives a position in
// the file, which room_of and the checksum test rely on.
constexpr size_t OPTIONAL_HEADER = offsetof(pe_image_headers64, OptionalHeader);

// A stub as the converter writes it: code, SBAT, and zeroed room for more section headers.
pe_builder_image stub_image(uint32_t reserved_headers) {
  pe_builder_image image = pe_builder_default_image();
  // Later tests count on exactly these two sections: they expect 2 plus the payload in the result
  // and find the first free header two entries into the table.
  image.sections.resize(2);  // .text, .sbat
  image.reserved_section_headers = reserved_headers;
  return image;
}

std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// A name given as a literal ends at its first NUL, so a case that needs a NUL inside the name must
// pass a std::string with an explicit length.
uki_section_input section(std::string name, std::string_view text) {
  return {std::move(name), bytes_of(text)};
}

std::vector<uint8_t> assemble(std::span<const uint8_t> stub, const std::vector<uki_section_input>& sections) {
  std::vector<uint8_t> image;
  std::string error;
  // EXPECT rather than ASSERT, because ASSERT_ macros return without a value and so do not compile
  // here. After a failure the caller still goes on with whatever image holds.
  EXPECT_TRUE(uki_assemble(stub, sections, &image, &error)) << error;
  return image;
}

// Copies the headers out with memcpy because the bytes carry no alignment guarantee. Neither
// e_lfanew nor the size is checked here, so pass only images whose headers are known to be whole.
pe_image_headers64 headers_of(std::span<const uint8_t> image) {
  pe_image_headers64 h{};
  uint32_t e_lfanew = 0;
  std::memcpy(&e_lfanew, image.data() + offsetof(pe_dos_header, e_lfanew), sizeof(e_lfanew));
  std::memcpy(&h, image.data() + e_lfanew, sizeof(h));
  return h;
}

uint32_t e_lfanew_of(std::span<const uint8_t> image) {
  uint32_t e_lfanew = 0;
  std::memcpy(&e_lfanew, image.data() + offsetof(pe_dos_header, e_lfanew), sizeof(e_lfanew));
  return e_lfanew;
}

// Works on a file as well as on a mapped image, since the headers sit at the same offsets in both.
// The entries are copied, so the result outlives the image bytes.
std::vector<pe_section_header> section_headers(std::span<const uint8_t> image) {
  const pe_section_header* table = nullptr;
  size_t n = 0;
  EXPECT_EQ(pe_section_table_from_base(image, &table, &n, nullptr), EFI_SUCCESS);
  std::vector<pe_section_header> out;
  for (size_t i = 0; i < n; i++)
    out.push_back(pe_section_header_at(table, i));
  return out;
}

// Maps the file the way a PE loader does: headers at 0, each section's raw bytes at its address.
std::vector<uint8_t> map_image(std::span<const uint8_t> file) {
  const pe_image_headers64 h = headers_of(file);
  // Zero fill matters: the gaps between sections, and the part of a section beyond its raw data,
  // must read as zero, as they do after a real load.
  std::vector<uint8_t> memory(h.OptionalHeader.SizeOfImage, 0);
  EXPECT_LE(h.OptionalHeader.SizeOfHeaders, memory.size());
  std::memcpy(memory.data(), file.data(), std::min<size_t>(h.OptionalHeader.SizeOfHeaders, memory.size()));
  for (const auto& s : section_headers(file)) {
    // Raw data is padded to the file alignment, so it can be longer than the section. With 0x200
    // alignment, "quiet" has SizeOfRawData 0x200 and VirtualSize 5, and only 5 bytes are copied.
    const size_t n = std::min(s.SizeOfRawData, s.VirtualSize);
    EXPECT_LE(uint64_t{s.PointerToRawData} + n, file.size());
    EXPECT_LE(uint64_t{s.VirtualAddress} + s.VirtualSize, memory.size());
    // The EXPECT lines above record a failure but do not stop, so the bounds are tested again to
    // keep the copy inside both buffers. The 64-bit sums cannot wrap as 32-bit ones could.
    if (uint64_t{s.PointerToRawData} + n <= file.size() && uint64_t{s.VirtualAddress} + n <= memory.size())
      std::memcpy(memory.data() + s.VirtualAddress, file.data() + s.PointerToRawData, n);
  }
  return memory;
}

// Compares by file_size, which has to be the length without padding: the callers expect exactly
// "quiet", not "quiet" followed by zeroes up to the file alignment.
std::string file_contents(std::span<const uint8_t> file, const located_section& s) {
  EXPECT_LE(s.file_offset + s.file_size, file.size());
  return {file.begin() + static_cast<ptrdiff_t>(s.file_offset),
          file.begin() + static_cast<ptrdiff_t>(s.file_offset + s.file_size)};
}

std::string memory_contents(std::span<const uint8_t> memory, const located_section& s) {
  EXPECT_LE(s.memory_offset + s.memory_size, memory.size());
  return {memory.begin() + static_cast<ptrdiff_t>(s.memory_offset),
          memory.begin() + static_cast<ptrdiff_t>(s.memory_offset + s.memory_size)};
}

using section_records = std::array<located_section, UKI_SECTION_COUNT>;

// The order carries the meaning. What stands before the first .profile is the base part, and each
// .profile opens a part that runs to the next one. So profile 0 has only a command line, while
// profile 1 has a command line and the only .initrd.
std::vector<uki_section_input> payload_with_profiles(const std::vector<uint8_t>& kernel) {
  return {
      section(".osrel", "ID=corvane\n"), section(".cmdline", "quiet"),      {".kivar", kernel},
      section(".profile", "ID=a\n"),     section(".cmdline", "profile a"),  section(".profile", "ID=b\n"),
      section(".cmdline", "profile b"),  section(".initrd", "initrd of b"),
  };
}

// The checks every assembled image must pass, with the payload of payload_with_profiles.
void expect_payload_found(std::span<const uint8_t> uki, const std::vector<uint8_t>& kernel) {
  const std::string kernel_text(kernel.begin(), kernel.end());
  section_records from_file{};
  // An ASSERT here leaves this helper only; the calling test carries on after it.
  ASSERT_EQ(pe_buffer_locate_sections(uki, from_file), EFI_SUCCESS);
  EXPECT_EQ(file_contents(uki, from_file[UKI_SECTION_OSREL]), "ID=corvane\n");
  EXPECT_EQ(file_contents(uki, from_file[UKI_SECTION_CMDLINE]), "quiet");
  EXPECT_EQ(file_contents(uki, from_file[UKI_SECTION_KIVAR]), kernel_text);
  EXPECT_NE(from_file[UKI_SECTION_SBAT].memory_size, 0u);  // the stub's own

  // Repeats the lookup on the mapped form, where sections are found by address instead of file
  // offset. This catches an image whose raw data is right but whose virtual addresses are not.
  const std::vector<uint8_t> memory = map_image(uki);
  section_records from_memory{};
  ASSERT_EQ(pe_memory_locate_sections(memory, from_memory), EFI_SUCCESS);
  EXPECT_EQ(memory_contents(memory, from_memory[UKI_SECTION_KIVAR]), kernel_text);
  EXPECT_EQ(memory_contents(memory, from_memory[UKI_SECTION_OSREL]), "ID=corvane\n");

  const pe_section_header* table = nullptr;
  size_t n = 0;
  uint32_t size_of_image = 0;
  ASSERT_EQ(pe_section_table_from_base(memory, &table, &n, &size_of_image), EFI_SUCCESS);
  // The profile lookup takes the address the image is mapped at, here that of the vector's
  // storage, so memory must not be resized or freed while table and base are in use.
  const uint64_t base = reinterpret_cast<uintptr_t>(memory.data());
  struct profile_case {
    uint32_t profile;
    const char* cmdline;
    const char* initrd;  // null: none
  };
  const profile_case cases[] = {{0, "profile a", nullptr}, {1, "profile b", "initrd of b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // A fresh array for each pass, so an .initrd found for one profile cannot show up in the check
    // of another.
    section_records found{};
    // UINT32_MAX selects no profile: the base command line "quiet" must come back even though two
    // later .cmdline sections exist.
    ASSERT_EQ(pe_locate_profile_sections(table, n, UINT32_MAX, base, size_of_image, found), EFI_SUCCESS);
    EXPECT_EQ(memory_contents(memory, found[UKI_SECTION_CMDLINE]), "quiet");
    // With a profile chosen, its own .cmdline replaces the base one, while .kivar, which no
    // profile has, still comes from the base part.
    ASSERT_EQ(pe_locate_profile_sections(table, n, c.profile, base, size_of_image, found), EFI_SUCCESS);
    EXPECT_EQ(memory_contents(memory, found[UKI_SECTION_CMDLINE]), c.cmdline);
    EXPECT_EQ(memory_contents(memory, found[UKI_SECTION_KIVAR]), kernel_text);  // from the base part
    if (c.initrd)
      EXPECT_EQ(memory_contents(memory, found[UKI_SECTION_INITRD]), c.initrd);
    else
      EXPECT_EQ(found[UKI_SECTION_INITRD].memory_size, 0u);
  }
  section_records found{};
  // The payload has profiles 0 and 1, so index 2 is the first that must be reported as missing
  // rather than answered with the base part.
  EXPECT_EQ(pe_locate_profile_sections(table, n, 2, base, size_of_image, found), EFI_NOT_FOUND);
}

TEST_F(uki_assemble_test, appended_sections_are_found_by_the_stub_readers) {
  const std::vector<uint8_t> stub = pe_builder_build(stub_image(16));
  const std::vector<uint8_t> kernel = pe_builder_build(pe_builder_default_image());
  const std::vector<uint8_t> uki = assemble(stub, payload_with_profiles(kernel));
  // Two sections from the stub and eight from the payload; repeated names such as .cmdline each
  // keep a header of their own.
  EXPECT_EQ(section_headers(uki).size(), 2u + 8u);
  expect_payload_found(uki, kernel);
}

TEST_F(uki_assemble_test, the_real_stub_becomes_a_uki) {
  std::ifstream in(CORVANE_STUB_PATH, std::ios::binary);
  ASSERT_TRUE(in) << CORVANE_STUB_PATH;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> stub((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<uint8_t> kernel = pe_builder_build(pe_builder_default_image());
  const std::vector<uint8_t> uki = assemble(stub, payload_with_profiles(kernel));
  expect_payload_found(uki, kernel);
  section_records found{};
  ASSERT_EQ(pe_buffer_locate_sections(uki, found), EFI_SUCCESS);
  // rfind with position 0 can match only at the start, so this asks whether the section begins
  // with "sbat,".
  EXPECT_EQ(file_contents(uki, found[UKI_SECTION_SBAT]).rfind("sbat,", 0), 0u);

  // The converter promises room for this many payload sections.
  std::vector<uki_section_input> many(ELF2PE_RESERVED_SECTION_HEADERS, section(".initrd", "x"));
  // The returned image is not needed: the check is the EXPECT inside assemble.
  assemble(stub, many);
  // Goes well past the promise, because aligning the headers can leave room for more entries than
  // were reserved, and one extra section might still fit.
  many.resize(ELF2PE_RESERVED_SECTION_HEADERS * 4, section(".initrd", "x"));
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_FALSE(uki_assemble(stub, many, &image, &error));
  EXPECT_NE(error.find("header room holds"), std::string::npos) << error;
}

TEST_F(uki_assemble_test, the_stub_bytes_stay_and_only_size_fields_change) {
  const std::vector<uint8_t> stub = pe_builder_build(stub_image(8));
  const std::vector<uki_section_input> sections = {section(".osrel", "ID=x\n"), section(".cmdline", "a b c")};
  std::vector<uint8_t> uki = assemble(stub, sections);
  // Must hold before the writes below, which patch the result at offsets taken from the stub.
  ASSERT_GT(uki.size(), stub.size());

  // Put back the fields assembly may change and the room it fills: the stub must reappear.
  const size_t pe_at = e_lfanew_of(stub);
  const pe_image_headers64 old_headers = headers_of(stub);
  // Restoring the whole header block would also hide a wrong change to some other field in it. The
  // memcmp at the end of this test covers that.
  std::memcpy(uki.data() + pe_at, &old_headers, sizeof(old_headers));
  const size_t table_end = pe_builder_section_table_offset(stub_image(8)) + 2 * sizeof(pe_section_header);
  std::memset(uki.data() + table_end, 0, sections.size() * sizeof(pe_section_header));
  // Compares only the first stub.size() bytes; the appended data lies beyond them.
  EXPECT_TRUE(std::equal(stub.begin(), stub.end(), uki.begin()));

  // Assembles a second time because the headers in uki were overwritten above.
  const pe_image_headers64 now = headers_of(assemble(stub, sections));
  pe_image_headers64 want = old_headers;
  want.FileHeader.NumberOfSections = 4;
  // Taken from the result, so this test does not check SizeOfImage;
  // new_sections_follow_the_alignments does.
  want.OptionalHeader.SizeOfImage = now.OptionalHeader.SizeOfImage;
  // Both payloads are 5 bytes long and take 0x200 bytes each once padded to the file alignment, so
  // the field grows by 0x400.
  want.OptionalHeader.SizeOfInitializedData = old_headers.OptionalHeader.SizeOfInitializedData + 2 * 0x200;
  EXPECT_EQ(std::memcmp(&now, &want, sizeof(now)), 0);
}

TEST_F(uki_assemble_test, new_sections_follow_the_alignments) {
  pe_builder_image stub_description = stub_image(8);
  // The two alignments differ widely, so using one in place of the other gives wrong offsets or
  // addresses that the loop below notices.
  stub_description.file_alignment = 0x40;
  stub_description.section_alignment = 0x2000;
  const std::vector<uint8_t> stub = pe_builder_build(stub_description);
  const std::vector<pe_section_header> old_sections = section_headers(stub);
  const uint32_t old_size_of_image = headers_of(stub).OptionalHeader.SizeOfImage;

  // The sizes cover the edges: 0x2001 is one byte over a SectionAlignment unit, the empty one must
  // still take up space, and the last is a single byte.
  const std::vector<uki_section_input> sections = {
      {".initrd", std::vector<uint8_t>(0x2001, 'i')}, section(".profile", ""), section(".cmdline", "x")};
  const std::vector<uint8_t> uki = assemble(stub, sections);
  const std::vector<pe_section_header> all = section_headers(uki);
  ASSERT_EQ(all.size(), old_sections.size() + sections.size());
  EXPECT_EQ(std::memcmp(all.data(), old_sections.data(), old_sections.size() * sizeof(pe_section_header)), 0);

  uint64_t address = old_size_of_image;  // the stub ends on a SectionAlignment boundary
  // The stub's own length need not be a multiple of the file alignment, so the first new section
  // starts at the next multiple of 0x40.
  uint64_t file_end = (stub.size() + 0x3f) & ~uint64_t{0x3f};
  for (size_t i = 0; i < sections.size(); i++) {
    SCOPED_TRACE(sections[i].name);
    const pe_section_header& h = all[old_sections.size() + i];
    // A name of 8 bytes fills the field and has no NUL after it, as with .profile and .cmdline, so
    // the length is capped at 8.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.Name), strnlen(reinterpret_cast<const char*>(h.Name), 8)),
              sections[i].name);
    EXPECT_EQ(h.Characteristics, 0x40000040u);
    EXPECT_EQ(h.VirtualAddress, address);
    const size_t size = std::max<size_t>(sections[i].data.size(), 1);  // an empty one holds a NUL
    EXPECT_EQ(h.VirtualSize, size);
    // 0x2001 bytes round up to 0x2040 in the file, and the empty section's single NUL to 0x40.
    EXPECT_EQ(h.SizeOfRawData, (size + 0x3f) & ~size_t{0x3f});
    EXPECT_EQ(h.PointerToRawData, file_end);
    file_end += h.SizeOfRawData;
    // The address moves on by whole units: 0x2001 bytes use 0x4000 of address space, while the
    // one-byte sections use 0x2000 each.
    address += (uint64_t{h.VirtualSize} + 0x1fff) & ~uint64_t{0x1fff};
  }
  // Nothing may follow the last section's padding.
  EXPECT_EQ(uki.size(), file_end);
  const pe_section_header& last = all.back();
  EXPECT_EQ(headers_of(uki).OptionalHeader.SizeOfImage,
            (uint64_t{last.VirtualAddress} + last.VirtualSize + 0x1fff) & ~uint64_t{0x1fff});
}

// A section of size 0 is one the stub takes for absent, so an empty one is a NUL byte: an image
// built with an empty command line then keeps a passed line out under Secure Boot.
TEST_F(uki_assemble_test, an_empty_command_line_is_one_nul_and_locks_the_line) {
  const std::vector<uint8_t> uki =
      assemble(pe_builder_build(stub_image(8)), {section(".osrel", "ID=x\n"), section(".cmdline", "")});
  std::vector<uint8_t> memory = map_image(uki);
  section_records found{};
  ASSERT_EQ(pe_memory_locate_sections(memory, found), EFI_SUCCESS);
  ASSERT_EQ(found[UKI_SECTION_CMDLINE].memory_size, 1u);
  EXPECT_EQ(memory_contents(memory, found[UKI_SECTION_CMDLINE]), std::string(1, '\0'));

  variables.put(EFI_GLOBAL_VARIABLE, u"SecureBoot", {1}, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  efi_loaded_image_protocol loaded_image{};
  loaded_image.ImageBase = memory.data();
  loaded_image.ImageSize = memory.size();
  // Stands for a line handed over at boot. It is passed by address because settle_command_line may
  // replace it.
  pool_ptr<char16_t> text{xcopy_str16_n(u"init=/bin/sh", SIZE_MAX)};
  int parameters_measured = -1;
  settle_command_line(&loaded_image, found, &text, &parameters_measured);
  // The outcome must be an empty string, not null: the embedded empty line wins over the passed
  // one. That parameters_measured is still -1 shows no measurement result was stored for the
  // passed line.
  ASSERT_NE(text.get(), nullptr);
  EXPECT_EQ(text.get()[0], u'\0');
  EXPECT_EQ(parameters_measured, -1);
}

// Free section headers between the table and the end of the headers (alignment adds to what
// was reserved).
size_t room_of(std::span<const uint8_t> image) {
  const pe_image_headers64 h = headers_of(image);
  // The table starts after SizeOfOptionalHeader bytes, a value read from the image, not after the
  // size of the struct. The table must end within SizeOfHeaders, or the unsigned subtraction below
  // wraps.
  const size_t table_end = e_lfanew_of(image) + OPTIONAL_HEADER + h.FileHeader.SizeOfOptionalHeader +
                           h.FileHeader.NumberOfSections * sizeof(pe_section_header);
  // Division drops a partial entry: with headers of 40 bytes, 100 spare bytes count as room for 2.
  return (h.OptionalHeader.SizeOfHeaders - table_end) / sizeof(pe_section_header);
}

TEST_F(uki_assemble_test, the_header_room_is_shared_by_every_run) {
  const std::vector<uint8_t> stub = pe_builder_build(stub_image(3));
  const size_t room = room_of(stub);
  ASSERT_GE(room, 3u);
  // Leaves exactly one free header. The room is measured rather than taken as 3, since alignment
  // may have added to it.
  const std::vector<uint8_t> first = assemble(stub, std::vector<uki_section_input>(room - 1, section(".osrel", "a")));
  std::vector<uint8_t> image;
  std::string error;
  // One of the two would fit, but the request is refused as a whole and image stays empty.
  EXPECT_FALSE(uki_assemble(first, {section(".initrd", "c"), section(".uname", "d")}, &image, &error));
  EXPECT_EQ(error, "2 sections to add, but the stub's header room holds 1 more section headers");
  EXPECT_TRUE(image.empty());

  // An assembled image serves as the stub of the next run, and filling the last free header is
  // still allowed.
  const std::vector<uint8_t> full = assemble(first, {section(".initrd", "c")});
  section_records found{};
  ASSERT_EQ(pe_buffer_locate_sections(full, found), EFI_SUCCESS);
  EXPECT_EQ(file_contents(full, found[UKI_SECTION_OSREL]), "a");
  EXPECT_EQ(file_contents(full, found[UKI_SECTION_INITRD]), "c");
  EXPECT_FALSE(uki_assemble(full, {section(".uname", "d")}, &image, &error));
  EXPECT_EQ(error, "1 sections to add, but the stub's header room holds 0 more section headers");
}

TEST_F(uki_assemble_test, refusals_name_their_reason) {
  // change edits the stub's description before it is built, and error is a part of the expected
  // message, not all of it. Cases with no sections are refused for the stub alone.
  struct refusal_case {
    const char* name;
    void (*change)(pe_builder_image*);
    std::vector<uki_section_input> sections;
    const char* error;
  };
  const refusal_case cases[] = {
      {"signed stub",
       [](pe_builder_image* i) {
         // A filled certificate table entry alone makes the stub count as signed.
         i->data_directories[IMAGE_DIRECTORY_ENTRY_SECURITY] = {0x2000, 0x100};
       },
       {section(".osrel", "x")},
       "the stub is signed"},
      {"name of 9 bytes", [](pe_builder_image*) {}, {section(".cmdline2", "x")}, "must have 1 to 8 bytes"},
      {"empty name", [](pe_builder_image*) {}, {section("", "x")}, "must have 1 to 8 bytes"},
      {"NUL in a name", [](pe_builder_image*) {}, {section(std::string(".a\0b", 4), "x")}, "holds a NUL byte"},
      {"not a PE image", [](pe_builder_image* i) { i->dos_magic = 0; }, {}, "no MZ header"},
      {"PE header outside", [](pe_builder_image* i) { i->e_lfanew_field = 0x100000; }, {}, "outside the file"},
      {"bad signature", [](pe_builder_image* i) { i->signature = 0; }, {}, "bad PE signature"},
      {"i386", [](pe_builder_image* i) { i->machine = IMAGE_FILE_MACHINE_I386; }, {}, "is not x86-64"},
      {"PE32", [](pe_builder_image* i) { i->pe32 = true; }, {}, "is not PE32+"},
      {"short optional header", [](pe_builder_image* i) { i->size_of_optional_header = 150; }, {}, "too small"},
      {"no certificate entry",
       [](pe_builder_image* i) { i->number_of_rva_and_sizes = 4; },
       {},
       "no certificate table entry"},
      {"bad file alignment", [](pe_builder_image* i) { i->file_alignment = 0x300; }, {}, "not a power of two"},
      {"section table outside",
       [](pe_builder_image* i) { i->number_of_sections = 0x800; },
       {},
       "section table lies outside"},
      {"raw data outside",
       [](pe_builder_image* i) { i->sections[1].pointer_to_raw_data = 0x100000; },
       {},
       "raw data lies outside the file"},
      {"truncated", [](pe_builder_image* i) { i->file_size = 0x100; }, {}, "outside the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new description, so one case's damage does not carry over to the
    // next.
    pe_builder_image description = stub_image(4);
    c.change(&description);
    const std::vector<uint8_t> stub = pe_builder_build(description);
    // Known contents, so the last check can tell that a refusal leaves the caller's output as it
    // was instead of clearing or part filling it.
    std::vector<uint8_t> image = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(uki_assemble(stub, c.sections, &image, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(image, (std::vector<uint8_t>{1, 2, 3}));
  }
}

TEST_F(uki_assemble_test, a_used_header_room_is_refused) {
  std::vector<uint8_t> stub = pe_builder_build(stub_image(4));
  // Sets one byte in the first free header, after the stub's two. It is the fourth byte of that
  // entry, so a check that looked only at the entry's first byte would miss it.
  stub[pe_builder_section_table_offset(stub_image(4)) + 2 * sizeof(pe_section_header) + 3] = 1;
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_FALSE(uki_assemble(stub, {section(".osrel", "x")}, &image, &error));
  EXPECT_EQ(error, "the header room after the section table is not empty");
}

TEST_F(uki_assemble_test, a_computed_checksum_is_recomputed) {
  struct checksum_case {
    std::vector<uint8_t> bytes;
    size_t field;
    uint32_t want;
  };
  // The sum adds little-endian 16-bit words, folds the carry back in, then adds the length. Field
  // 100 lies past the data, so nothing is left out there. In the last case bytes 1 to 4 count as
  // zero, leaving the words 0x0010, 0 and 0x6000.
  const checksum_case cases[] = {
      {{0x01, 0x02, 0x03}, 100, 0x0201 + 0x0003 + 3},
      {{0xff, 0xff, 0xff, 0xff}, 100, 0xffff + 4},                     // 0x1fffe folds to 0xffff
      {{0xff, 0xff, 0xff, 0xff}, 0, 4},                                // the field counts as zero
      {{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, 1, 0x0010 + 0x6000 + 6},  // a field at an odd offset
  };
  for (const auto& c : cases)
    EXPECT_EQ(uki_pe_checksum(c.bytes, c.field), c.want);

  std::vector<uint8_t> stub = pe_builder_build(stub_image(4));
  // Also valid for the assembled images, because assembly does not move the headers.
  const size_t field = e_lfanew_of(stub) + OPTIONAL_HEADER + offsetof(pe_optional_header64, CheckSum);
  const std::vector<uint8_t> unchecked = assemble(stub, {section(".osrel", "x")});
  EXPECT_EQ(headers_of(unchecked).OptionalHeader.CheckSum, 0u);  // none computed, none added

  const uint32_t checksum = uki_pe_checksum(stub, field);
  // From here on the stub carries a real checksum, which is what makes assembly compute one for
  // its output.
  std::memcpy(stub.data() + field, &checksum, sizeof(checksum));
  const std::vector<uint8_t> uki = assemble(stub, {section(".osrel", "x")});
  EXPECT_EQ(headers_of(uki).OptionalHeader.CheckSum, uki_pe_checksum(uki, field));
  // The appended section changes the sum, so the stub's old value must not simply be carried over.
  EXPECT_NE(headers_of(uki).OptionalHeader.CheckSum, checksum);
}

// The command line keeps the order and the repeats it is given, and writes nothing on failure.
TEST_F(uki_assemble_test, command_line_appends_in_the_order_given) {
  // The process ID in the name keeps test processes that run at the same time out of each other's
  // files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("uki-assemble-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the path is handed to the tool.
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  };
  const std::string stub = write("stub.efi", pe_builder_build(stub_image(8)));
  const std::string base = write("base", bytes_of("base line"));
  const std::string p0 = write("p0", bytes_of("ID=0\n"));
  const std::string c0 = write("c0", bytes_of("line 0"));
  const std::string out = (dir / "uki.efi").string();
  auto run = [](const std::string& arguments) {
    const int status = std::system((std::string(UKI_ASSEMBLE_PATH) + " " + arguments + " 2>/dev/null").c_str());
    // -1 equals none of the expected exit codes, so a run that does not exit normally fails
    // whichever check it is in.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  ASSERT_EQ(run("--stub " + stub + " --section .cmdline=" + base + " --section .profile=" + p0 +
                " --section .cmdline=" + c0 + " --output " + out),
            0);
  std::ifstream in(out, std::ios::binary);
  const std::vector<uint8_t> uki((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<pe_section_header> headers = section_headers(uki);
  // The stub's two sections and three new ones; the new headers therefore start at index 2.
  ASSERT_EQ(headers.size(), 5u);
  const char* const want[] = {".cmdline", ".profile", ".cmdline"};
  for (size_t i = 0; i < 3; i++)
    EXPECT_TRUE(pe_section_name_equal(reinterpret_cast<const char*>(headers[2 + i].Name), want[i])) << i;
  const std::vector<uint8_t> memory = map_image(uki);
  const pe_section_header* table = nullptr;
  size_t n = 0;
  uint32_t size_of_image = 0;
  ASSERT_EQ(pe_section_table_from_base(memory, &table, &n, &size_of_image), EFI_SUCCESS);
  section_records found{};
  ASSERT_EQ(pe_locate_profile_sections(table, n, 0, reinterpret_cast<uintptr_t>(memory.data()), size_of_image, found),
            EFI_SUCCESS);
  EXPECT_EQ(memory_contents(memory, found[UKI_SECTION_CMDLINE]), "line 0");

  // Removed so that the check for the file after the failing runs speaks of those runs and not of
  // the successful one.
  std::filesystem::remove(out);
  EXPECT_EQ(run("--help >/dev/null"), 0);
  std::string help;
  // run reports only an exit code, so the help text is read through a pipe.
  if (FILE* pipe = popen((std::string(UKI_ASSEMBLE_PATH) + " --help").c_str(), "r")) {
    char chunk[256];
    // fread does not end the chunk with a NUL, so the text is appended by count; a count of 0 ends
    // the loop.
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
      help.append(chunk, got);
    pclose(pipe);
  }
  EXPECT_NE(help.find("An empty FILE becomes a section of one NUL byte"), std::string::npos) << help;
  // Exit code 2 is for arguments that cannot be parsed, here a --section without "=FILE". Code 1
  // is for well-formed arguments that fail later: a file that does not exist, or .cmdline12, whose
  // 10 bytes exceed the limit of 8.
  EXPECT_EQ(run("--stub " + stub + " --section .cmdline"), 2);
  EXPECT_EQ(run("--stub " + stub + " --section .cmdline=" + (dir / "missing").string() + " --output " + out), 1);
  EXPECT_EQ(run("--stub " + stub + " --section .cmdline12=" + base + " --output " + out), 1);
  EXPECT_FALSE(std::filesystem::exists(out));
  std::filesystem::remove_all(dir);
}

}  // namespace
