// The image builder and checker: the built test kernel image passes every check and shows the
// boot-protocol facts loaders rely on; each damaged field is caught; the boot stub's PE header
// inspection accepts the image once it has an entry; the kernel proper's relocation lists match
// its link relocations; an image ELF that needs run-time relocations is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test/unit/builders/elf-builder.h"
#include "tools/binary-file.h"
#include "tools/kernel-image-checker.h"
#include "tools/kernel-image-layout.h"
#include "tools/kernel-image-writer.h"

namespace {

// The PE header starts at 0x40; its signature and file header take 4 + 20 bytes, and SizeOfImage
// is 56 bytes into the optional header, giving 0x90.
constexpr size_t SIZE_OF_IMAGE = 0x40 + 24 + 56;  // file offset of the PE SizeOfImage

// Copies the value out, so the offset needs no alignment. There is no bounds check: offset +
// sizeof(T) must lie within bytes, which is why tests assert sizes before reading.
template <typename T>
T read_at(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// T decides how many bytes are overwritten, so callers name it explicitly; a bare literal would be
// written as a 4-byte int. The vector is never grown, so the field must already exist.
template <typename T>
void write_at(std::vector<uint8_t>* bytes, size_t offset, T value) {
  std::memcpy(bytes->data() + offset, &value, sizeof value);
}

// A failed read marks the test as failed but does not stop it, because a fatal assertion cannot be
// used in a function that returns a value.
std::vector<uint8_t> read_or_fail(const char* path) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(binary_file_read(path, &bytes)) << "cannot read " << path;
  return bytes;
}

// Matches on a substring, so a test can name the field at fault without fixing the whole message,
// and further failures in the report do no harm.
bool has_failure_containing(const kernel_image_report& report, const std::string& text) {
  return std::any_of(report.failures.begin(), report.failures.end(),
                     [&](const std::string& f) { return f.find(text) != std::string::npos; });
}

// The parts of the built test kernel image, so a test can write variants of it.
kernel_image_parts test_kernel_parts() {
  std::vector<uint8_t> elf = read_or_fail(TEST_KERNEL_IMAGE_ELF_PATH);
  kernel_image_parts parts;
  std::vector<std::string> notes;
  std::string error;
  EXPECT_TRUE(kernel_image_parts_from_elf(elf, &parts, &notes, &error)) << error;
  return parts;
}

TEST(kernel_image, built_test_kernel_image_passes_the_checker) {
  std::vector<uint8_t> image = read_or_fail(TEST_KERNEL_IMAGE_PATH);
  // Its EFI entries are in place, so they are required.
  kernel_image_report report = kernel_image_check(image, {.require_entries = true});
  // Each failure is reported separately, so one run shows all of them.
  for (const std::string& f : report.failures)
    ADD_FAILURE() << f;
  EXPECT_TRUE(report.notes.empty());
}

TEST(kernel_image, writes_the_image_the_builder_step_wrote) {
  std::vector<uint8_t> image = read_or_fail(TEST_KERNEL_IMAGE_PATH);
  kernel_image_options options;
  options.version_text = TEST_KERNEL_VERSION;
  // Byte equality requires composing to be deterministic and the version text to be the one the
  // build step used; a change in either shows up here.
  EXPECT_EQ(kernel_image_compose(test_kernel_parts(), options), image);
}

TEST(kernel_image, setup_header_facts) {
  std::vector<uint8_t> image = read_or_fail(TEST_KERNEL_IMAGE_PATH);
  // Guards the fixed-offset reads below, which do not check the size themselves.
  ASSERT_GT(image.size(), 0x6000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + 0x202), 4), "HdrS");
  // The major version is in the high byte and the minor in the low one: 0x020f is protocol 2.15.
  EXPECT_EQ(read_at<uint16_t>(image, 0x206), 0x020f);
  EXPECT_EQ(read_at<uint16_t>(image, 0x1fe), 0xaa55);
  EXPECT_EQ(image[0x1ef], 0xff);  // the fill a careless loader copies into scrub_marker
  EXPECT_EQ(read_at<uint16_t>(image, 0x236), 0x7f);

  // payload_offset and payload_length name one zstd frame and the unpacked length after it.
  kernel_setup_header h = read_at<kernel_setup_header>(image, KERNEL_IMAGE_SETUP_HEADER_OFFSET);
  // payload_offset counts from the protected-mode part and not from the start of the file, hence
  // the sum. payload_length includes the 4-byte length word that follows the frame.
  size_t payload = KERNEL_IMAGE_PROTECTED_START + h.payload_offset;
  ASSERT_LE(payload + h.payload_length, image.size());
  EXPECT_EQ(read_at<uint32_t>(image, payload), 0xfd2fb528u);
  // The constants record starts 64 bytes before the payload, so it can be found from
  // payload_offset alone.
  kernel_proper_constants constants = read_at<kernel_proper_constants>(image, payload - 64);
  EXPECT_EQ(constants.magic, KERNEL_PROPER_CONSTANTS_MAGIC);
  EXPECT_EQ(read_at<uint32_t>(image, payload + h.payload_length - 4), constants.unpacked_length);

  // The protected-mode part runs to the end of the (unsigned) file, and the info block is in it.
  EXPECT_EQ(uint64_t{h.protected_size_16} * 16 + KERNEL_IMAGE_PROTECTED_START, image.size());
  kernel_info_block info =
      read_at<kernel_info_block>(image, KERNEL_IMAGE_PROTECTED_START + uint64_t{h.info_block_offset});
  EXPECT_EQ(info.magic, KERNEL_INFO_MAGIC);
  EXPECT_EQ(info.highest_extra_data_type, 0x8000000au);

  // The decompressor's copy ends at base + unpacked_footprint, above the kernel proper.
  uint32_t size_of_image = read_at<uint32_t>(image, SIZE_OF_IMAGE);
  uint64_t span = size_of_image - KERNEL_IMAGE_PROTECTED_START;
  // The copy starts at footprint - span above the base, and adding the payload's offset and length
  // gives the end of the compressed data. With a footprint of 0x1400000, a span of 0x400000 and a
  // payload ending at 0x3f0000, the copy starts at 0x1000000 and its payload ends at 0x13f0000.
  // That end must not lie below the end of the unpacked data or of the kernel's memory.
  EXPECT_GE(uint64_t{h.unpacked_footprint} - span + h.payload_offset + h.payload_length,
            std::max(constants.unpacked_length, constants.kernel_total_size));
  // The 64-bit handover entry lies 0x200 after the 32-bit one, inside the protected-mode part.
  EXPECT_NE(uint32_t{h.handover_entry_offset}, 0u);
  EXPECT_LT(KERNEL_IMAGE_PROTECTED_START + uint64_t{h.handover_entry_offset} + KERNEL_IMAGE_HANDOVER64_OFFSET,
            size_of_image);
}

TEST(kernel_image, boot_stub_pe_inspection) {
  kernel_image_parts parts = test_kernel_parts();
  // Without an entry point the verdict is bad, which is distinct from the unsupported verdict
  // expected further down for a foreign machine or image version 0.
  parts.pe_entry = 0;
  std::vector<uint8_t> without_entry = kernel_image_compose(parts, {});
  EXPECT_EQ(kernel_image_pe_kernel_info(without_entry).verdict, pe_kernel_verdict::bad);

  parts.pe_entry = KERNEL_IMAGE_PROTECTED_START + 0x1000;
  std::vector<uint8_t> image = kernel_image_compose(parts, {});
  pe_kernel_result pe = kernel_image_pe_kernel_info(image);
  ASSERT_EQ(pe.verdict, pe_kernel_verdict::usable) << pe.reason;
  EXPECT_EQ(pe.entry_point, KERNEL_IMAGE_PROTECTED_START + 0x1000);
  EXPECT_EQ(pe.size_in_memory, read_at<uint32_t>(image, SIZE_OF_IMAGE));
  EXPECT_EQ(pe.section_alignment, 0x1000u);

  // With every entry in place the checker has nothing to remark, even when entries are required.
  parts.compat_entry = KERNEL_IMAGE_PROTECTED_START + 0x1100;
  // Given relative to the protected-mode part, unlike the two entries above, which include
  // KERNEL_IMAGE_PROTECTED_START.
  parts.handover_entry_offset = 0x1200;
  kernel_image_report report = kernel_image_check(kernel_image_compose(parts, {}), {.require_entries = true});
  EXPECT_TRUE(report.ok()) << report.failures.front();
  EXPECT_TRUE(report.notes.empty());

  // The compatibility road finds no x86-64 record: ".compat" names the 32-bit entry.
  std::vector<uint8_t> foreign = kernel_image_compose(parts, {});
  // 0x44 is the Machine field, right after the 4-byte PE signature. With 0 there the inspection
  // has to turn to the .compat record.
  write_at<uint16_t>(&foreign, 0x44, 0);
  EXPECT_EQ(kernel_image_pe_kernel_info(foreign).verdict, pe_kernel_verdict::unsupported);
  // The record's machine field follows its type and size bytes. Once it says x86-64 (0x8664) the
  // image is usable although the PE header's machine is still 0, and the entry comes back in
  // compat_entry_point instead of entry_point.
  write_at<uint16_t>(&foreign, KERNEL_IMAGE_COMPAT_OFFSET + 2, 0x8664);
  pe_kernel_result compat = kernel_image_pe_kernel_info(foreign);
  ASSERT_EQ(compat.verdict, pe_kernel_verdict::usable) << compat.reason;
  EXPECT_EQ(compat.compat_entry_point, KERNEL_IMAGE_PROTECTED_START + 0x1100);

  std::vector<uint8_t> version_zero = kernel_image_compose(parts, {});
  // Offset 44 of the optional header is MajorImageVersion; only this field differs from the usable
  // image above.
  write_at<uint16_t>(&version_zero, 0x40 + 24 + 44, 0);
  EXPECT_EQ(kernel_image_pe_kernel_info(version_zero).verdict, pe_kernel_verdict::unsupported);
}

// One way to spoil a good image: damage edits a copy in place, and failure is a piece of the
// message the checker must then report.
struct damage_case {
  const char* name;
  void (*damage)(std::vector<uint8_t>* image);
  const char* failure;
};

// File offset of the compressed frame, taken from the header field at 0x248. It holds only while
// that field is undamaged, so a case that uses it must not alter 0x248 first.
size_t payload_at(const std::vector<uint8_t>& image) {
  return KERNEL_IMAGE_PROTECTED_START + read_at<uint32_t>(image, 0x248);
}

// The lambdas capture nothing, which lets them convert to the plain function pointer in
// damage_case.
const damage_case DAMAGE_CASES[] = {
    {"header magic", [](std::vector<uint8_t>* i) { (*i)[0x203] = 'x'; }, "header_magic"},
    {"protocol version", [](std::vector<uint8_t>* i) { write_at<uint16_t>(i, 0x206, 0x20b); }, "protocol_version"},
    {"fill before the header", [](std::vector<uint8_t>* i) { (*i)[0x1ef] = 0; }, "fill byte at 0x1ef"},
    {"setup sectors", [](std::vector<uint8_t>* i) { (*i)[0x1f1] = 4; }, "setup_sector_count"},
    {"payload length", [](std::vector<uint8_t>* i) { write_at<uint32_t>(i, 0x24c, read_at<uint32_t>(*i, 0x24c) + 4); },
     "payload_length"},
    {"payload offset", [](std::vector<uint8_t>* i) { write_at<uint32_t>(i, 0x248, 0x100000); }, "payload_offset"},
    {"frame checksum",
     [](std::vector<uint8_t>* i) {
       // The last 4 bytes of the payload are the length word, so end - 6 falls in the 4 bytes
       // before it, where the frame's checksum is. Flipping a bit with xor changes the byte
       // whatever it held.
       size_t end = payload_at(*i) + read_at<uint32_t>(*i, 0x24c);
       (*i)[end - 6] ^= 1;
     },
     "does not decode"},
    {"length word after the frame",
     [](std::vector<uint8_t>* i) {
       // Hits the low byte of the length word and leaves the frame intact, so decoding still works
       // and only the comparison of lengths can fail.
       size_t end = payload_at(*i) + read_at<uint32_t>(*i, 0x24c);
       (*i)[end - 4] ^= 1;
     },
     "length word"},
    {"unpacked footprint",
     [](std::vector<uint8_t>* i) { write_at<uint32_t>(i, 0x260, read_at<uint32_t>(*i, 0x260) - 0x1000); },
     "unpacked_footprint"},
    {"info block",
     [](std::vector<uint8_t>* i) { (*i)[KERNEL_IMAGE_PROTECTED_START + read_at<uint32_t>(*i, 0x268)] = 0; },
     "kernel_info_block magic"},
    {"protected size", [](std::vector<uint8_t>* i) { write_at<uint32_t>(i, 0x1f4, read_at<uint32_t>(*i, 0x1f4) - 1); },
     "protected_size_16"},
    {".compat record", [](std::vector<uint8_t>* i) { (*i)[KERNEL_IMAGE_COMPAT_OFFSET + 2] = 0; },
     ".compat record machine"},
    {"SizeOfImage",
     [](std::vector<uint8_t>* i) {
       // Adding a whole 0x1000 keeps the value a multiple of the section alignment, so it is the
       // size itself that must be found wrong.
       write_at<uint32_t>(i, SIZE_OF_IMAGE, read_at<uint32_t>(*i, SIZE_OF_IMAGE) + 0x1000);
     },
     "SizeOfImage"},
    {"section name", [](std::vector<uint8_t>* i) { (*i)[KERNEL_IMAGE_SECTION_TABLE_OFFSET + 2 * 40 + 1] = 'x'; },
     "is named"},
    {"text characteristics",
     [](std::vector<uint8_t>* i) {
       // Section headers are 40 bytes with Characteristics at 36, so this is the third section.
       // 0xe0000020 marks code that is readable, executable and also writable.
       write_at<uint32_t>(i, KERNEL_IMAGE_SECTION_TABLE_OFFSET + 2 * 40 + 36, 0xe0000020);
     },
     "section 2 (.text) Characteristics"},
    {"base relocations", [](std::vector<uint8_t>* i) { write_at<uint32_t>(i, 0x40 + 24 + 112 + 5 * 8 + 4, 8); },
     "base relocation directory"},
    {"subsystem", [](std::vector<uint8_t>* i) { write_at<uint16_t>(i, 0x40 + 24 + 68, 11); }, "Subsystem"},
};

TEST(kernel_image, checker_catches_each_damaged_field) {
  const std::vector<uint8_t> good = kernel_image_compose(test_kernel_parts(), {});
  // The undamaged image must pass first; otherwise a failure below could not be put down to the
  // damage.
  ASSERT_TRUE(kernel_image_check(good, {}).ok());
  for (const damage_case& c : DAMAGE_CASES) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps damages from adding up.
    std::vector<uint8_t> image = good;
    c.damage(&image);
    kernel_image_report report = kernel_image_check(image, {});
    EXPECT_TRUE(has_failure_containing(report, c.failure))
        << (report.failures.empty() ? std::string("no failure") : report.failures.front());
  }
}

TEST(kernel_image, entries_are_required_on_request) {
  kernel_image_parts parts = test_kernel_parts();
  parts.pe_entry = 0;
  parts.compat_entry = 0;
  parts.handover_entry_offset = 0;
  std::vector<uint8_t> image = kernel_image_compose(parts, {});
  kernel_image_report report = kernel_image_check(image, {.require_entries = true});
  EXPECT_TRUE(has_failure_containing(report, "AddressOfEntryPoint is 0"));
  EXPECT_TRUE(has_failure_containing(report, "the .compat entry point is 0"));
  EXPECT_TRUE(has_failure_containing(report, "handover_entry_offset is 0"));
  // The same image passes when entries are not required, so the three failures above come from the
  // option alone.
  EXPECT_TRUE(kernel_image_check(image, {}).ok());
}

TEST(kernel_proper_pack, relocation_lists_follow_the_link_relocations) {
  std::vector<uint8_t> elf_bytes = read_or_fail(TEST_KERNEL_PROPER_PATH);
  kernel_proper_pack pack;
  std::string error;
  ASSERT_TRUE(kernel_proper_pack_elf(elf_bytes, {.compression_level = 3}, &pack, &error)) << error;
  elf_file elf;
  ASSERT_TRUE(elf_file_parse(elf_bytes, &elf, &error)) << error;

  // Every absolute relocation of a loaded section is in its list, by width.
  std::vector<uint32_t> want_32;
  std::vector<uint32_t> want_64;
  for (const elf_file_section& s : elf.sections) {
    // For a relocation section, sh_info is the index of the section it applies to. Those for
    // sections that are not loaded, such as debug data, are skipped, since nothing has to be
    // adjusted there at run time.
    if (s.header.sh_type != SHT_RELA || (elf.sections[s.header.sh_info].header.sh_flags & SHF_ALLOC) == 0)
      continue;
    std::vector<elf64_rela> entries;
    ASSERT_TRUE(elf_file_relocations(elf, s, &entries, &error));
    for (const elf64_rela& r : entries) {
      // Other types go in neither list. A PC-relative field, for one, holds a distance, which
      // stays the same when the whole kernel moves.
      uint32_t type = elf64_r_type(r.r_info);
      if (type == R_X86_64_64)
        want_64.push_back(static_cast<uint32_t>(r.r_offset));
      if (type == R_X86_64_32 || type == R_X86_64_32S)
        want_32.push_back(static_cast<uint32_t>(r.r_offset));
    }
  }
  // The pack's lists are expected in ascending order. Comparing whole vectors also catches a
  // missing or repeated entry.
  std::sort(want_32.begin(), want_32.end());
  std::sort(want_64.begin(), want_64.end());
  EXPECT_EQ(pack.relocations_32, want_32);
  EXPECT_EQ(pack.relocations_64, want_64);
  // Two empty lists would compare equal too; the lower bounds show that the test kernel really has
  // relocations of both widths.
  EXPECT_GE(pack.relocations_64.size(), 50u);
  EXPECT_GE(pack.relocations_32.size(), 4u);

  // The unpacked data: the ELF without its section table, then 0, the 64-bit words, 0, the
  // 32-bit words, so that reading backwards meets the 32-bit list first.
  size_t tail = 4 * (2 + want_32.size() + want_64.size());
  // The tail is two zero words plus one word per entry. With 50 64-bit and 4 32-bit entries it
  // takes 4 * 56 = 224 bytes: zero at 0, the 64-bit list from 4, zero at 204 and the 32-bit list
  // from 208 to the end.
  ASSERT_GT(pack.unpacked.size(), tail);
  size_t lists = pack.unpacked.size() - tail;
  EXPECT_EQ(read_at<uint32_t>(pack.unpacked, lists), 0u);
  EXPECT_EQ(read_at<uint32_t>(pack.unpacked, lists + 4), want_64.front());
  EXPECT_EQ(read_at<uint32_t>(pack.unpacked, lists + 4 + 4 * want_64.size()), 0u);
  EXPECT_EQ(read_at<uint32_t>(pack.unpacked, pack.unpacked.size() - 4), want_32.back());
  EXPECT_EQ(read_at<elf64_header>(pack.unpacked, 0).e_shnum, 0);
  EXPECT_EQ(pack.constants.unpacked_length, pack.unpacked.size());
  EXPECT_EQ(read_at<uint32_t>(pack.payload, pack.payload.size() - 4), pack.unpacked.size());

  // Constants from the segments: text at the start, the data segment's file part ends the
  // initialised data.
  uint64_t data_start = 0;
  uint64_t data_file = 0;
  uint64_t data_memory = 0;
  // Offsets are relative to the link address. A writable segment 0x200000 above it with 0x1000
  // bytes in the file and 0x5000 in memory gives a bss offset of 0x201000 and a total size of
  // 0x205000. The loop keeps the last writable segment it meets, so it relies on there being one.
  for (const elf64_program_header& ph : elf.segments) {
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W)) {
      data_start = ph.p_paddr - KERNEL_PROPER_LINK_ADDRESS;
      data_file = ph.p_filesz;
      data_memory = ph.p_memsz;
    }
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
      EXPECT_EQ(pack.constants.kernel_text_length, ph.p_memsz);
  }
  EXPECT_EQ(pack.constants.kernel_bss_offset, data_start + data_file);
  EXPECT_EQ(pack.constants.kernel_total_size, data_start + data_memory);
  EXPECT_EQ(pack.constants.kernel_link_address, KERNEL_PROPER_LINK_ADDRESS);
  EXPECT_EQ(pack.constants.kernel_init_text_length, 0u);
}

// Field changes to the test kernel proper's ELF that the builder must refuse.
struct refusal_case {
  const char* name;
  // elf is parsed from the unchanged bytes and serves only to find offsets; the edits go to bytes.
  void (*change)(const elf_file& elf, std::vector<uint8_t>* bytes);
  const char* error;
};

size_t phdr_offset(const elf_file& elf, size_t index) {
  return elf.header.e_phoff + index * sizeof(elf64_program_header);
}
// Finds the first section of that name. The 0 after a miss is only a filler, as the test has
// already been marked as failed.
size_t shdr_offset(const elf_file& elf, const char* name) {
  for (size_t i = 0; i < elf.sections.size(); i++) {
    if (elf.sections[i].name == name)
      return elf.header.e_shoff + i * sizeof(elf64_section_header);
  }
  ADD_FAILURE() << "no section " << name;
  return 0;
}

const refusal_case REFUSAL_CASES[] = {
    {"segment aligned to 4 KiB",
     [](const elf_file& e, std::vector<uint8_t>* b) {
       write_at<uint64_t>(b, phdr_offset(e, 0) + offsetof(elf64_program_header, p_align), 0x1000);
     },
     "not a multiple of 2 MiB"},
    {"segment below 16 MiB",
     [](const elf_file& e, std::vector<uint8_t>* b) {
       // 0xe00000 is 14 MiB, still a multiple of 2 MiB, so the alignment rule holds and the lower
       // bound has to refuse it.
       write_at<uint64_t>(b, phdr_offset(e, 0) + offsetof(elf64_program_header, p_paddr), 0xe00000);
     },
     "below 16 MiB"},
    {"virtual and physical addresses apart",
     [](const elf_file& e, std::vector<uint8_t>* b) {
       write_at<uint64_t>(b, phdr_offset(e, 1) + offsetof(elf64_program_header, p_vaddr), 0xffffffff81000000);
     },
     "is not the physical address"},
    {"linked without --emit-relocs",
     [](const elf_file& e, std::vector<uint8_t>* b) {
       // Retyping the sections hides the relocations while every section keeps its index and file
       // position, so the rest of the ELF stays valid.
       for (const elf_file_section& s : e.sections) {
         if (s.header.sh_type == SHT_RELA)
           write_at<uint32_t>(b, shdr_offset(e, s.name.c_str()) + offsetof(elf64_section_header, sh_type),
                              SHT_PROGBITS);
       }
     },
     "--emit-relocs"},
    {"relocation of an unknown kind",
     [](const elf_file& e, std::vector<uint8_t>* b) {
       const elf_file_section* rela = elf_file_find_section(e, ".rela.data");
       // A fatal assertion inside the lambda leaves only the lambda; the loop still packs the
       // bytes, unchanged at that point.
       ASSERT_NE(rela, nullptr);
       // r_info is the second 8-byte field of the section's first entry. The symbol is kept and
       // only the type replaced, by R_X86_64_TPOFF64, which is the 18 in the expected message.
       uint64_t info = read_at<uint64_t>(*b, rela->header.sh_offset + 8);
       write_at<uint64_t>(b, rela->header.sh_offset + 8, elf64_r_info(elf64_r_sym(info), R_X86_64_TPOFF64));
     },
     "unsupported relocation type 18"},
    {"relocated place in the zero-initialised data",
     [](const elf_file& e, std::vector<uint8_t>* b) {
       const elf_file_section* rela = elf_file_find_section(e, ".rela.data");
       const elf_file_symbol* bss = elf_file_find_symbol(e, "__bss_start");
       ASSERT_NE(rela, nullptr);
       ASSERT_NE(bss, nullptr);
       // r_offset is the entry's first field. __bss_start is the first address past the
       // initialised data, so this tests the exact boundary.
       write_at<uint64_t>(b, rela->header.sh_offset, bss->symbol.st_value);
     },
     "outside the kernel proper's initialised data"},
    {"entry outside the kernel proper",
     [](const elf_file&, std::vector<uint8_t>* b) { write_at<uint64_t>(b, offsetof(elf64_header, e_entry), 0x100000); },
     "entry"},
};

TEST(kernel_proper_pack, refuses_what_extraction_cannot_place) {
  const std::vector<uint8_t> good = read_or_fail(TEST_KERNEL_PROPER_PATH);
  elf_file elf;
  std::string error;
  ASSERT_TRUE(elf_file_parse(good, &elf, &error)) << error;
  for (const refusal_case& c : REFUSAL_CASES) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    c.change(elf, &bytes);
    kernel_proper_pack pack;
    // The string is shared by all cases; clearing it keeps an earlier message from satisfying the
    // search below.
    error.clear();
    EXPECT_FALSE(kernel_proper_pack_elf(bytes, {.compression_level = 1}, &pack, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(kernel_image_elf, run_time_relocations_are_refused) {
  struct relocation_case {
    const char* name;
    void (*change)(elf_builder_image* image);
    const char* error;  // null: accepted
  };
  // The first row leaves the builder's default image alone, so that image must carry relocations
  // of its own. The later rows clear them, which leaves the added dynamic entry as the one reason
  // to refuse, or no reason in the last row.
  const relocation_case cases[] = {
      {"relative relocations", [](elf_builder_image*) {}, ".rela.dyn"},
      {"text relocation flag",
       [](elf_builder_image* i) {
         i->relocations.clear();
         i->dynamic.push_back({DT_TEXTREL, {0}});
       },
       "DT_TEXTREL"},
      {"shared library needed",
       [](elf_builder_image* i) {
         i->relocations.clear();
         i->dynamic.push_back({DT_NEEDED, {1}});
       },
       "DT_NEEDED"},
      {"nothing to relocate", [](elf_builder_image* i) { i->relocations.clear(); }, nullptr},
  };
  for (const relocation_case& c : cases) {
    SCOPED_TRACE(c.name);
    elf_builder_image image = elf_builder_default_image();
    c.change(&image);
    std::vector<uint8_t> bytes = elf_builder_build(image);
    elf_file elf;
    std::string error;
    ASSERT_TRUE(elf_file_parse(bytes, &elf, &error)) << error;
    bool accepted = kernel_image_elf_check_relocations(elf, &error);
    // The accepted case shows that the check does not simply refuse every image.
    if (c.error == nullptr) {
      EXPECT_TRUE(accepted) << error;
    } else {
      EXPECT_FALSE(accepted);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace

// Loaders that bypass the EFI entry jump to fixed offsets: an image ELF whose decompressor-road
// entries lie elsewhere is refused.
TEST(kernel_image_elf, decompressor_entries_must_be_at_their_fixed_offsets) {
  const std::vector<uint8_t> good = read_or_fail(TEST_KERNEL_IMAGE_ELF_PATH);
  elf_file elf;
  std::string error;
  ASSERT_TRUE(elf_file_parse(good, &elf, &error)) << error;
  const elf_file_section* symtab = elf_file_find_section(elf, ".symtab");
  ASSERT_NE(symtab, nullptr);
  for (const char* name : {"protected_mode_entry", "long_mode_entry"}) {
    SCOPED_TRACE(name);
    size_t index = 0;
    // The position in elf.symbols is used below as the index in .symtab, so the parser must keep
    // the table's order and drop no entry.
    while (index < elf.symbols.size() && elf.symbols[index].name != name)
      index++;
    ASSERT_LT(index, elf.symbols.size());
    std::vector<uint8_t> bytes = good;
    // File offset of the symbol's st_value: the start of the table, plus whole entries, plus the
    // field's offset.
    size_t value_at = symtab->header.sh_offset + index * sizeof(elf64_symbol) + offsetof(elf64_symbol, st_value);
    // Moving either symbol by 0x10 breaks the 0x200 distance between them: it becomes 0x1f0 when
    // protected_mode_entry moves and 0x210 when long_mode_entry does. Both cases therefore expect
    // the same message.
    write_at<uint64_t>(&bytes, value_at, elf.symbols[index].symbol.st_value + 0x10);
    kernel_image_parts parts;
    std::vector<std::string> notes;
    error.clear();
    EXPECT_FALSE(kernel_image_parts_from_elf(bytes, &parts, &notes, &error));
    EXPECT_NE(error.find("long_mode_entry 0x200 after it"), std::string::npos) << error;
  }
}
