// Kernel image builder: packs the kernel proper and writes the image file. Both inputs are linker
// output, checked as outside input: anything the boot code could not use fails the build here,
// with a message that names it, instead of at boot.
#include "tools/kernel-image-writer.h"

#include <zstd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/pe.h"
#include "tools/kernel-image-layout.h"

namespace {

// Returns false so that a caller can report and leave in one statement, `return fail(...)`. The
// two public entry functions build into locals and move them out last, so after a failure their
// results are untouched and only the error text has changed.
bool fail(std::string* out_error, std::string message) {
  *out_error = std::move(message);
  return false;
}

// Two characters of prefix, at most 16 digits and the NUL make 19 bytes, so the 24-byte buffer
// cannot cut a 64-bit value short.
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

// Copies the object's bytes over existing ones: the vector must already reach offset + sizeof
// value, since nothing is resized or checked here. memcpy allows any offset, aligned or not.
// Fields go out in the host's byte order, so the little-endian ELF, PE and setup formats rely on a
// little-endian host.
template <typename T>
void put(std::vector<uint8_t>* bytes, size_t offset, const T& value) {
  std::memcpy(bytes->data() + offset, &value, sizeof value);
}

void append_u32(std::vector<uint8_t>* bytes, uint32_t value) {
  size_t at = bytes->size();
  bytes->resize(at + 4);
  put(bytes, at, value);
}

// Ranges are half-open and an empty one overlaps nothing. [0, 0x1000) and [0x1000, 0x2000) only
// touch, so the result is false; with the second starting at 0xfff it is true.
bool ranges_overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
  return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

// The kernel proper's loadable segments as offsets from its first byte.
struct proper_segment {
  // Physical address less the link address: a segment linked at 18 MiB, with the kernel linked at
  // 16 MiB, gets 0x200000.
  uint64_t offset;  // where extraction moves it
  uint64_t file_offset;
  uint64_t file_size;
  uint64_t memory_size;
  bool executable;
};

// Keeps the program header table's order in the result, because the overlap test in
// kernel_proper_pack_elf models moves made in that order. Other segment types are passed over, and
// the output is assigned only once every segment has passed.
bool read_proper_segments(const elf_file& elf, std::vector<proper_segment>* out, std::string* out_error) {
  std::vector<proper_segment> segments;
  for (size_t i = 0; i < elf.segments.size(); i++) {
    const elf64_program_header& ph = elf.segments[i];
    if (ph.p_type != PT_LOAD)
      continue;
    std::string which = "kernel proper segment " + std::to_string(i);
    // Zero is tested on its own because it must not reach the modulo, where it would be a valid
    // dividend and pass as a multiple.
    if (ph.p_align == 0 || ph.p_align % KERNEL_PROPER_ALIGNMENT != 0)
      return fail(out_error, which + ": alignment " + hex(ph.p_align) + " is not a multiple of 2 MiB");
    if (ph.p_paddr < KERNEL_PROPER_LINK_ADDRESS)
      return fail(out_error, which + ": physical address " + hex(ph.p_paddr) + " lies below 16 MiB");
    // The unsigned difference may wrap, so this one comparison also refuses a virtual address
    // below the physical one. A single fixed distance lets relocation places, which are virtual,
    // be turned into offsets in the same way as segments.
    if (ph.p_vaddr - ph.p_paddr != KERNEL_PROPER_VIRTUAL_BASE)
      return fail(out_error, which + ": virtual address " + hex(ph.p_vaddr) + " is not the physical address + " +
                                 hex(KERNEL_PROPER_VIRTUAL_BASE));
    uint64_t offset = ph.p_paddr - KERNEL_PROPER_LINK_ADDRESS;
    // With both values held to 32 bits, offset + memory_size cannot wrap in the 64-bit sums made
    // later. The subtraction above is itself valid only because lower addresses were refused
    // first.
    if (ph.p_memsz > UINT32_MAX || offset > UINT32_MAX)
      return fail(out_error, which + ": beyond 4 GiB of kernel");
    segments.push_back({offset, ph.p_offset, ph.p_filesz, ph.p_memsz, (ph.p_flags & PF_X) != 0});
  }
  if (segments.empty())
    return fail(out_error, "kernel proper has no loadable segment");
  *out = std::move(segments);
  return true;
}

// What a link relocation means for a kernel that is moved: nothing to do, a distance that survives
// the move, a 4-byte or an 8-byte absolute value that must be listed, or a type that stops the
// build.
enum class relocation_kind { none, pc_relative, list_32, list_64, unsupported };

relocation_kind classify_relocation(uint32_t type) {
  switch (type) {
  case R_X86_64_NONE:
    return relocation_kind::none;
  // The kernel proper moves as a whole, so distances inside it stay; a GOT-relative load the
  // linker did not relax would leave a GOT, which is refused separately.
  case R_X86_64_PC32:
  case R_X86_64_PLT32:
  case R_X86_64_PC64:
  case R_X86_64_GOTPCREL:
  case R_X86_64_GOTPCRELX:
  case R_X86_64_REX_GOTPCRELX:
    return relocation_kind::pc_relative;
  // Zero-extended and sign-extended 32-bit values share a list, as moving the kernel adds the same
  // amount to the same four bytes in both cases.
  case R_X86_64_32:
  case R_X86_64_32S:
    return relocation_kind::list_32;
  case R_X86_64_64:
    return relocation_kind::list_64;
  // An unknown type stops the build, because skipping it could leave an address in the kernel that
  // still points to the link-time place.
  default:
    return relocation_kind::unsupported;
  }
}

// Turns the relocations the linker left in the file into two lists of places that hold absolute
// addresses. A place is recorded as the low 32 bits of its link-time virtual address. bss_offset
// is the end of the initialised data, the part in which a listed place must lie. Entries are
// appended to the output lists directly, so they can be partly filled after a failure.
bool collect_relocations(const elf_file& elf, uint64_t bss_offset, std::vector<uint32_t>* out_32,
                         std::vector<uint32_t>* out_64, std::string* out_error) {
  if (const elf_file_section* got = elf_file_find_section(elf, ".got");
      got != nullptr && (got->header.sh_flags & SHF_ALLOC) && got->header.sh_size != 0)
    return fail(out_error, "kernel proper has a GOT, whose absolute addresses no relocation list covers");
  // Tells a file linked without relocation output apart from one that merely has no absolute
  // addresses. The first is an error, while the second passes with two empty lists.
  bool any_rela = false;
  for (const elf_file_section& section : elf.sections) {
    if (section.header.sh_type != SHT_RELA)
      continue;
    any_rela = true;
    // For a relocation section, sh_info is the index of the section it patches. It comes from the
    // file, so it is bounded before it is used as an index.
    if (section.header.sh_info >= elf.sections.size())
      return fail(out_error, section.name + ": target section out of range");
    const elf_file_section& target = elf.sections[section.header.sh_info];
    if ((target.header.sh_flags & SHF_ALLOC) == 0)
      continue;  // debug information, not loaded
    std::vector<elf64_rela> entries;
    if (!elf_file_relocations(elf, section, &entries, out_error))
      return false;
    for (const elf64_rela& rela : entries) {
      uint32_t type = elf64_r_type(rela.r_info);
      uint32_t symbol_index = elf64_r_sym(rela.r_info);
      relocation_kind kind = classify_relocation(type);
      if (kind == relocation_kind::none)
        continue;
      if (kind == relocation_kind::unsupported)
        return fail(out_error, section.name + ": unsupported relocation type " + std::to_string(type) + " at " +
                                   hex(rela.r_offset));
      // PC-relative entries need this bound too, since the symbol's section index decides below
      // whether the target moves with the kernel.
      if (symbol_index >= elf.symbols.size())
        return fail(out_error, section.name + ": relocation symbol out of range");
      uint16_t shndx = elf.symbols[symbol_index].symbol.st_shndx;
      // Against no symbol, an undefined weak one or an absolute one, the value does not move.
      bool absolute = symbol_index == 0 || shndx == SHN_UNDEF || shndx == ELF_FILE_SHN_ABS;
      // If the kernel moves up by 2 MiB, its distance to a target that stays put changes by 2 MiB,
      // and neither list describes such a correction. Only targets that move along are accepted.
      if (kind == relocation_kind::pc_relative) {
        if (absolute)
          return fail(out_error, section.name + ": PC-relative relocation against the fixed symbol " +
                                     elf.symbols[symbol_index].name + " at " + hex(rela.r_offset));
        continue;
      }
      // An absolute value that names a fixed address, or null for an undefined weak symbol, must
      // stay as linked. Listing it would shift it by mistake.
      if (absolute)
        continue;
      uint64_t width = kind == relocation_kind::list_64 ? 8 : 4;
      uint64_t location = rela.r_offset;
      // The tests run in an order that keeps the subtractions from wrapping. With bss_offset
      // 0x1000, a place at offset 0xffc has 4 bytes left: a 32-bit value fits exactly, and a
      // 64-bit one is refused.
      if (location < KERNEL_PROPER_LINK_VIRTUAL || location - KERNEL_PROPER_LINK_VIRTUAL > bss_offset ||
          width > bss_offset - (location - KERNEL_PROPER_LINK_VIRTUAL))
        return fail(out_error, section.name + ": relocated place " + hex(location) +
                                   " lies outside the kernel proper's initialised data");
      (kind == relocation_kind::list_64 ? out_64 : out_32)->push_back(static_cast<uint32_t>(location));
    }
  }
  if (!any_rela)
    return fail(out_error, "kernel proper has no link relocations: link it with --emit-relocs");
  // A place listed twice would have the kernel's shift added twice, so duplicates go. std::unique
  // removes only neighbours that are equal, which is why the sort comes first; it also makes the
  // lists independent of section order.
  for (std::vector<uint32_t>* list : {out_32, out_64}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return true;
}

// Produces one complete zstd frame holding a checksum and the decoded size. The output vector is
// replaced only on success.
bool compress_frame(std::span<const uint8_t> data, int level, std::vector<uint8_t>* out, std::string* out_error) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr)
    return fail(out_error, "zstd: out of memory");
  // The bound covers the worst case, data that does not compress, so the one-shot call below
  // cannot run out of room.
  std::vector<uint8_t> frame(ZSTD_compressBound(data.size()));
  size_t result = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  // Each further step runs only while the result holds no error. The first error therefore
  // survives to the end, and there is a single place where the context is freed.
  if (!ZSTD_isError(result))
    result = ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(result))
    result = ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
  if (!ZSTD_isError(result))
    result = ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
  // Freed ahead of the error test so that both ways out release it; the error name comes from the
  // result code and does not need the context.
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(result))
    return fail(out_error, std::string("zstd: ") + ZSTD_getErrorName(result));
  // On success the result is the frame's length in bytes, and the unused part of the bound is cut
  // off. Left in place, it would separate the frame from the length word appended later.
  frame.resize(result);
  *out = std::move(frame);
  return true;
}

// Quotes a path for the assembler by putting a backslash before each quote and backslash: a"b
// becomes "a\"b". Other characters pass through unchanged.
std::string assembly_string(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Sections of these types are refused when they are loaded and not empty. Nothing applies run-time
// relocations to the image, so it has to be position-independent as linked.
const uint32_t RELOCATION_SECTION_TYPES[] = {SHT_RELA, SHT_REL, SHT_RELR};

// Sections a static position-independent link adds beyond the image's own; they stay out of the
// file (and must lie above the image).
const uint32_t LINKER_ONLY_SECTION_TYPES[] = {SHT_DYNAMIC,  SHT_DYNSYM, SHT_STRTAB, SHT_HASH,
                                              SHT_GNU_HASH, SHT_RELA,   SHT_RELR,   SHT_NOTE};

// A dynamic table tag that the image must not carry, with the text that completes the message
// "image ELF has ...".
struct dynamic_refusal {
  int64_t tag;
  const char* what;
};
// The tags ending in SZ give a table's size and count only when that is not zero, as a linker may
// emit them for an empty table. DT_NEEDED and DT_TEXTREL are refused by their mere presence.
const dynamic_refusal DYNAMIC_REFUSALS[] = {
    {DT_NEEDED, "DT_NEEDED: the image needs a shared library"},
    {DT_RELASZ, "DT_RELASZ: run-time relocations"},
    {DT_RELSZ, "DT_RELSZ: run-time relocations"},
    {DT_RELRSZ, "DT_RELRSZ: run-time relocations"},
    {DT_PLTRELSZ, "DT_PLTRELSZ: run-time symbol binding"},
    {DT_TEXTREL, "DT_TEXTREL: relocations in read-only code"},
};

// Looks up a symbol and gives its distance from the protected-mode start. A missing optional
// symbol yields 0 and a note, so for those names callers read 0 as absent. text_end is exclusive:
// a label that may stand right at the end of .text needs a limit one higher.
bool symbol_offset(const elf_file& elf, const char* name, uint64_t text_end, bool required, uint32_t* out,
                   std::vector<std::string>* notes, std::string* out_error) {
  const elf_file_symbol* symbol = elf_file_find_symbol(elf, name);
  if (symbol == nullptr) {
    if (required)
      return fail(out_error, std::string("image ELF has no symbol ") + name);
    notes->push_back(std::string(name) + " is not in the image yet; its offset is written as 0");
    *out = 0;
    return true;
  }
  uint64_t value = symbol->symbol.st_value;
  if (value < KERNEL_IMAGE_PROTECTED_START || value >= text_end)
    return fail(out_error, std::string(name) + " at " + hex(value) + " lies outside .text");
  *out = static_cast<uint32_t>(value - KERNEL_IMAGE_PROTECTED_START);
  return true;
}

}  // namespace

// Reads the segments, derives the constants from them, collects the relocations, and then builds
// the payload: the cut ELF file and its relocation lists, compressed, with a length word behind.
// The constants that go with it are later written into assembly by kernel_payload_assembly and
// read back by kernel_image_parts_from_elf.
bool kernel_proper_pack_elf(std::span<const uint8_t> elf_bytes, const kernel_pack_options& options,
                            kernel_proper_pack* out_pack, std::string* out_error) {
  elf_file elf;
  if (!elf_file_parse(elf_bytes, &elf, out_error))
    return false;
  // The offsets and constants below all assume fixed link addresses, which a position-independent
  // file would not have.
  if (elf.header.e_type != ET_EXEC)
    return fail(out_error, "kernel proper is not an executable (ET_EXEC) ELF file");
  std::vector<proper_segment> segments;
  if (!read_proper_segments(elf, &segments, out_error))
    return false;

  // The unpacked ELF keeps the header, program headers and every loadable byte, and drops what
  // follows (section table, symbols, link relocations).
  uint64_t kept = sizeof(elf64_header);
  // Keeps the program header table wherever it lies in the file, since extraction needs it to find
  // the segments.
  kept = std::max<uint64_t>(kept, elf.header.e_phoff + uint64_t{elf.header.e_phnum} * sizeof(elf64_program_header));
  uint64_t total_size = 0;
  uint64_t bss_offset = 0;
  for (const proper_segment& s : segments) {
    // A segment made only of zero-initialised memory has no bytes in the file, so its file offset
    // must not extend the part that is kept.
    if (s.file_size != 0)
      kept = std::max(kept, s.file_offset + s.file_size);
    // The total counts zero-initialised memory and the bss offset stops at file data. A last
    // segment at 0x200000 with 0x50000 file bytes and 0x90000 in memory gives a total of 0x290000
    // and a bss offset of 0x250000.
    total_size = std::max(total_size, s.offset + s.memory_size);
    bss_offset = std::max(bss_offset, s.offset + s.file_size);
  }
  // Extraction moves the segments in table order inside the decoded bytes: a move must neither
  // reach the relocation lists after the ELF nor overwrite a segment that is still to move.
  for (size_t i = 0; i < segments.size(); i++) {
    const proper_segment& s = segments[i];
    if (s.offset + s.file_size > kept)
      return fail(out_error, "kernel proper segment at " + hex(s.offset) +
                                 " would be moved over the relocation lists after the ELF file");
    // Only later segments are compared, because an earlier one has already been moved and its old
    // bytes may be overwritten. A segment's own source and destination may overlap without being
    // refused, so the move has to work for overlapping ranges.
    for (size_t j = i + 1; j < segments.size(); j++) {
      if (ranges_overlap(s.offset, s.file_size, segments[j].file_offset, segments[j].file_size))
        return fail(out_error, "kernel proper segment at " + hex(s.offset) + " would overwrite a later segment");
    }
  }

  // Zeroed first, so the init text offset and length stay 0 when the kernel has just one
  // executable segment.
  kernel_proper_constants constants{};
  constants.magic = KERNEL_PROPER_CONSTANTS_MAGIC;
  constants.kernel_total_size = total_size;
  constants.kernel_bss_offset = bss_offset;
  constants.kernel_link_address = KERNEL_PROPER_LINK_ADDRESS;
  // The lower bound is tested before the subtraction, which would otherwise wrap. A virtual entry
  // address is refused here as well, since it lies far above the physical range.
  if (elf.header.e_entry < KERNEL_PROPER_LINK_ADDRESS || elf.header.e_entry - KERNEL_PROPER_LINK_ADDRESS >= total_size)
    return fail(out_error, "kernel proper entry " + hex(elf.header.e_entry) +
                               " is not a physical address inside the kernel proper");

  // The executable start of the placed kernel, and a second executable range if there is one.
  std::vector<proper_segment> executable;
  for (const proper_segment& s : segments) {
    if (s.executable)
      executable.push_back(s);
  }
  // Program headers need not be in address order, and the tests below take the first entry as the
  // kernel's start. The sort works on a copy, so the move order checked above is not disturbed.
  std::sort(executable.begin(), executable.end(),
            [](const proper_segment& a, const proper_segment& b) { return a.offset < b.offset; });
  if (executable.empty() || executable[0].offset != 0)
    return fail(out_error, "kernel proper does not start with an executable segment");
  // The constants record has room for the main text and one more range; a third would go
  // unrecorded.
  if (executable.size() > 2)
    return fail(out_error, "kernel proper has more than two executable segments");
  constants.kernel_text_length = executable[0].memory_size;
  if (executable.size() == 2) {
    constants.kernel_init_text_offset = executable[1].offset;
    constants.kernel_init_text_length = executable[1].memory_size;
  }

  kernel_proper_pack pack;
  if (!collect_relocations(elf, bss_offset, &pack.relocations_32, &pack.relocations_64, out_error))
    return false;

  pack.unpacked.assign(elf_bytes.begin(), elf_bytes.begin() + static_cast<ptrdiff_t>(kept));
  // The section table has been cut off, so the header copy must not point to it any more. Segment
  // data is left as it was, since program headers carry their own file offsets.
  elf64_header header = elf.header;
  header.e_shoff = 0;
  header.e_shnum = 0;
  header.e_shstrndx = 0;
  put(&pack.unpacked, 0, header);
  // Read backwards from the end: the 32-bit list first, down to its zero word, then the 64-bit
  // list down to its own.
  append_u32(&pack.unpacked, 0);
  // With one 64-bit place A and 32-bit places B and C, the tail is 0, A, 0, B, C. Read from the
  // end it gives C, B, 0, then A, 0. Empty lists still leave both zero words. The kept part can
  // have any length, so these words may be unaligned.
  for (uint32_t word : pack.relocations_64)
    append_u32(&pack.unpacked, word);
  append_u32(&pack.unpacked, 0);
  for (uint32_t word : pack.relocations_32)
    append_u32(&pack.unpacked, word);
  // Tested before the length is narrowed to the 32-bit word that follows the frame.
  if (pack.unpacked.size() > UINT32_MAX)
    return fail(out_error, "kernel proper is larger than 4 GiB");
  // Covers the relocation lists as well as the ELF part, so it is the exact number of bytes that
  // decoding yields.
  constants.unpacked_length = pack.unpacked.size();

  if (!compress_frame(pack.unpacked, options.compression_level, &pack.payload, out_error))
    return false;
  // The word lies outside the compressed frame but inside the payload, so the payload length in
  // the setup header includes these four bytes.
  append_u32(&pack.payload, static_cast<uint32_t>(pack.unpacked.size()));
  pack.constants = constants;
  *out_pack = std::move(pack);
  return true;
}

// Writes the source that places the constants and the payload in the image. The record, the
// payload and the end label follow one another without padding, which kernel_image_parts_from_elf
// checks through their symbols.
std::string kernel_payload_assembly(const kernel_proper_constants& c, const std::string& payload_path) {
  std::string text =
      "/* Generated by kernel-image-builder: the kernel proper's constants and payload. */\n"
      "  .section .kernel_proper, \"a\", @progbits\n"
      "  .balign 64\n"
      "  .globl kernel_proper\n  .hidden kernel_proper\n  .type kernel_proper, @object\n"
      "kernel_proper:\n";
  // The order must be that of the fields in kernel_proper_constants, because the record is later
  // read back with a plain memory copy. Eight values of 8 bytes give the 64 bytes stated in .size
  // below.
  for (uint64_t value : {c.magic, c.unpacked_length, c.kernel_total_size, c.kernel_bss_offset, c.kernel_link_address,
                         c.kernel_text_length, c.kernel_init_text_offset, c.kernel_init_text_length})
    text += "  .quad " + hex(value) + "\n";
  text += "  .size kernel_proper, 64\n";
  text += "  .globl kernel_payload_start\n  .hidden kernel_payload_start\nkernel_payload_start:\n";
  // The payload is read when this text is assembled, so the path must be valid for the assembler
  // at that point.
  text += "  .incbin " + assembly_string(payload_path) + "\n";
  text += "  .globl kernel_payload_end\n  .hidden kernel_payload_end\nkernel_payload_end:\n";
  // Host tests link this object too: it needs no executable stack.
  text += "  .section .note.GNU-stack, \"\", @progbits\n";
  return text;
}

// Looks for run-time relocations in two ways, by loaded sections and by the dynamic table, so
// either trace is enough to refuse the image. A dynamic section by itself is accepted, as a static
// position-independent link can produce one.
bool kernel_image_elf_check_relocations(const elf_file& elf, std::string* out_error) {
  for (const elf_file_section& section : elf.sections) {
    bool relocation_type = std::find(std::begin(RELOCATION_SECTION_TYPES), std::end(RELOCATION_SECTION_TYPES),
                                     section.header.sh_type) != std::end(RELOCATION_SECTION_TYPES);
    if (relocation_type && (section.header.sh_flags & SHF_ALLOC) && section.header.sh_size != 0)
      return fail(out_error, "image ELF needs run-time relocations: " + section.name + " holds " +
                                 std::to_string(section.header.sh_size) +
                                 " bytes (a pointer in a static initialiser, or code built without -fpie?)");
  }
  for (const elf64_program_header& ph : elf.segments) {
    if (ph.p_type == PT_INTERP)
      return fail(out_error, "image ELF asks for a program interpreter");
  }
  for (const elf_file_section& section : elf.sections) {
    if (section.header.sh_type != SHT_DYNAMIC)
      continue;
    std::span<const uint8_t> data = elf_file_section_data(elf, section);
    // The condition leaves out an incomplete entry at the end, and the copy below avoids reading
    // an entry through a pointer that may be unaligned.
    for (size_t offset = 0; offset + sizeof(elf64_dyn) <= data.size(); offset += sizeof(elf64_dyn)) {
      elf64_dyn entry;
      std::memcpy(&entry, data.data() + offset, sizeof entry);
      // The first null tag ends the table; entries after it are padding and carry no meaning.
      if (entry.d_tag == DT_NULL)
        break;
      for (const dynamic_refusal& refusal : DYNAMIC_REFUSALS) {
        // A DT_RELASZ of 0 passes, while one of 24, a single entry with addend, is refused.
        bool sized = refusal.tag == DT_RELASZ || refusal.tag == DT_RELSZ || refusal.tag == DT_RELRSZ ||
                     refusal.tag == DT_PLTRELSZ;
        if (entry.d_tag == refusal.tag && (!sized || entry.d_un.d_val != 0))
          return fail(out_error, std::string("image ELF has ") + refusal.what);
      }
      // The same property can be given as a bit in DT_FLAGS instead of the DT_TEXTREL tag, so both
      // forms are tested.
      if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_TEXTREL))
        return fail(out_error, "image ELF has DF_TEXTREL: relocations in read-only code");
    }
  }
  return true;
}

// Checks that the linked ELF already has the layout of the final file, then takes out the section
// bytes and the offsets the headers need. kernel_image_compose repeats none of these checks and
// depends on them.
bool kernel_image_parts_from_elf(std::span<const uint8_t> elf_bytes, kernel_image_parts* out_parts,
                                 std::vector<std::string>* out_notes, std::string* out_error) {
  elf_file elf;
  if (!elf_file_parse(elf_bytes, &elf, out_error))
    return false;
  if (!kernel_image_elf_check_relocations(elf, out_error))
    return false;

  const elf_file_section* text = elf_file_find_section(elf, ".text");
  const elf_file_section* sbat = elf_file_find_section(elf, ".sbat");
  const elf_file_section* data = elf_file_find_section(elf, ".data");
  const elf_file_section* bss = elf_file_find_section(elf, ".bss");
  if (text == nullptr || text->header.sh_type != SHT_PROGBITS || text->header.sh_addr != KERNEL_IMAGE_PROTECTED_START)
    return fail(out_error,
                "image ELF: .text must start at the protected-mode start " + hex(KERNEL_IMAGE_PROTECTED_START));
  uint64_t text_end = text->header.sh_addr + text->header.sh_size;
  // .text must fill its last page, because .sbat starts right at its end and each section of the
  // file has to begin on a page boundary.
  if (text->header.sh_size % KERNEL_IMAGE_SECTION_ALIGNMENT != 0)
    return fail(out_error, "image ELF: .text does not end on a page boundary");
  if (sbat == nullptr || sbat->header.sh_type != SHT_PROGBITS || sbat->header.sh_addr != text_end ||
      sbat->header.sh_size == 0 || sbat->header.sh_size > KERNEL_IMAGE_SECTION_ALIGNMENT)
    return fail(out_error, "image ELF: .sbat must be one page right after .text");
  // .sbat takes a whole page whatever its size: with 0x1c0 bytes in it, .data still starts one
  // page after .text ends.
  uint64_t data_start = text_end + KERNEL_IMAGE_SECTION_ALIGNMENT;
  // Grows as .data and .bss are found. Either can be absent, and without both the image ends right
  // after the .sbat page.
  uint64_t image_end = data_start;
  if (data != nullptr) {
    if (data->header.sh_type != SHT_PROGBITS || data->header.sh_addr != data_start)
      return fail(out_error, "image ELF: .data must start on the page after .sbat");
    image_end = data_start + data->header.sh_size;
  }
  if (bss != nullptr) {
    if (bss->header.sh_type != SHT_NOBITS || bss->header.sh_addr < image_end)
      return fail(out_error, "image ELF: .bss must follow .data");
    image_end = bss->header.sh_addr + bss->header.sh_size;
  }
  // Anything else that is loaded would be lost from the file: only what the link adds for a
  // dynamic loader may exist, above the image.
  for (const elf_file_section& section : elf.sections) {
    if ((section.header.sh_flags & SHF_ALLOC) == 0 || section.header.sh_size == 0)
      continue;
    // Compares addresses, not names, so a second section that is also called .data does not slip
    // through. This works only because the loop variable is a reference into elf.sections; a copy
    // would never match.
    if (&section == text || &section == sbat || &section == data || &section == bss)
      continue;
    bool linker_only = std::find(std::begin(LINKER_ONLY_SECTION_TYPES), std::end(LINKER_ONLY_SECTION_TYPES),
                                 section.header.sh_type) != std::end(LINKER_ONLY_SECTION_TYPES);
    if (!linker_only || section.header.sh_addr < image_end)
      return fail(out_error,
                  "image ELF: unexpected loaded section " + section.name + " at " + hex(section.header.sh_addr));
  }

  kernel_image_parts parts;
  std::span<const uint8_t> text_bytes = elf_file_section_data(elf, *text);
  parts.text.assign(text_bytes.begin(), text_bytes.end());
  std::span<const uint8_t> sbat_bytes = elf_file_section_data(elf, *sbat);
  parts.sbat.assign(sbat_bytes.begin(), sbat_bytes.end());
  if (data != nullptr) {
    std::span<const uint8_t> data_bytes = elf_file_section_data(elf, *data);
    parts.data.assign(data_bytes.begin(), data_bytes.end());
  }
  // Takes in any gap before .bss. With 0x300 bytes of .data and a .bss of 0x1000 bytes starting
  // 0x400 after data_start, the memory size is 0x1400.
  parts.data_memory_size = image_end - data_start;

  uint32_t head = 0;
  uint32_t constants_offset = 0;
  uint32_t payload_end = 0;
  std::vector<std::string> notes;
  // The chain stops at the first symbol that fails, which keeps that symbol's message.
  // kernel_payload_end gets a limit one higher because it marks the end of the payload and may
  // coincide with the end of .text.
  if (!symbol_offset(elf, "_head", text_end, true, &head, &notes, out_error) ||
      !symbol_offset(elf, "kernel_proper", text_end, true, &constants_offset, &notes, out_error) ||
      !symbol_offset(elf, "kernel_payload_start", text_end, true, &parts.payload_offset, &notes, out_error) ||
      !symbol_offset(elf, "kernel_payload_end", text_end + 1, true, &payload_end, &notes, out_error) ||
      !symbol_offset(elf, "kernel_info", text_end, true, &parts.info_block_offset, &notes, out_error))
    return false;
  // The other offsets are counted from the protected-mode start, so they are also offsets from
  // _head only while the two coincide.
  if (head != 0)
    return fail(out_error, "image ELF: _head is not the first byte of .text");
  // Loaders that bypass the EFI entry jump to the protected-mode start (32-bit) or 0x200 after
  // it (64-bit): the decompressor road's entries must be exactly there.
  uint32_t entry32 = 0;
  uint32_t entry64 = 0;
  if (!symbol_offset(elf, "protected_mode_entry", text_end, true, &entry32, &notes, out_error) ||
      !symbol_offset(elf, "long_mode_entry", text_end, true, &entry64, &notes, out_error))
    return false;
  // These places are fixed by the boot protocol and no header field announces them, so a shifted
  // entry would make a loader jump into other code.
  if (entry32 != 0 || entry64 != KERNEL_IMAGE_ENTRY64_OFFSET)
    return fail(out_error, "image ELF: protected_mode_entry must be the protected-mode start and long_mode_entry " +
                               hex(KERNEL_IMAGE_ENTRY64_OFFSET) + " after it");
  // This also bounds the copy of the constants below: the record ends where the payload starts,
  // and that offset was already found to lie inside .text.
  if (constants_offset + sizeof(kernel_proper_constants) != parts.payload_offset || payload_end < parts.payload_offset)
    return fail(out_error, "image ELF: the payload does not follow the kernel proper's constants");
  if (parts.info_block_offset + sizeof(kernel_info_block) > parts.text.size())
    return fail(out_error, "image ELF: kernel_info runs past .text");
  std::memcpy(&parts.constants, parts.text.data() + constants_offset, sizeof parts.constants);
  // Catches a kernel_proper symbol that has the right place but labels something other than the
  // generated record.
  if (parts.constants.magic != KERNEL_PROPER_CONSTANTS_MAGIC)
    return fail(out_error, "image ELF: kernel_proper does not hold the constants record");
  parts.payload_length = payload_end - parts.payload_offset;

  uint32_t pe_entry = 0;
  uint32_t compat = 0;
  uint32_t handover_32 = 0;
  uint32_t handover_64 = 0;
  if (!symbol_offset(elf, "kernel_pe_entry", text_end, false, &pe_entry, &notes, out_error) ||
      !symbol_offset(elf, "compat_entry", text_end, false, &compat, &notes, out_error) ||
      !symbol_offset(elf, "mixed_mode_handover_entry", text_end, false, &handover_32, &notes, out_error) ||
      !symbol_offset(elf, "kernel_handover_entry", text_end, false, &handover_64, &notes, out_error))
    return false;
  // Entry points are image offsets; the two handover entries are 0x200 apart.
  parts.pe_entry = pe_entry != 0 ? pe_entry + KERNEL_IMAGE_PROTECTED_START : 0;
  parts.compat_entry = compat != 0 ? compat + KERNEL_IMAGE_PROTECTED_START : 0;
  // One header field serves both entries: a 32-bit caller uses it as it is, and a 64-bit caller
  // adds 0x200. A 64-bit entry at offset 0x1a00 stores 0x1800, which is where the 32-bit entry
  // must be if there is one. The lower bound keeps the subtraction from wrapping.
  if (handover_64 != 0) {
    if (handover_64 < KERNEL_IMAGE_HANDOVER64_OFFSET ||
        (handover_32 != 0 && handover_32 + KERNEL_IMAGE_HANDOVER64_OFFSET != handover_64))
      return fail(out_error, "image ELF: kernel_handover_entry must lie 0x200 after mixed_mode_handover_entry");
    parts.handover_entry_offset = handover_64 - KERNEL_IMAGE_HANDOVER64_OFFSET;
  } else if (handover_32 != 0) {
    return fail(out_error, "image ELF: mixed_mode_handover_entry without kernel_handover_entry");
  }

  *out_parts = std::move(parts);
  // Notes are added behind those the caller already has, and only on success, so a failed attempt
  // leaves none.
  out_notes->insert(out_notes->end(), notes.begin(), notes.end());
  return true;
}

// Lays out the file so that an offset in it equals the virtual address, then writes headers, setup
// data and section contents into it. It has no way to report an error: the parts must meet the
// rules kernel_image_parts_from_elf enforces, above all whole pages of .text and at most one page
// of .sbat.
std::vector<uint8_t> kernel_image_compose(const kernel_image_parts& parts, const kernel_image_options& options) {
  const uint32_t text_start = KERNEL_IMAGE_PROTECTED_START;
  const uint32_t text_size = static_cast<uint32_t>(parts.text.size());
  const uint32_t sbat_start = text_start + text_size;
  const uint32_t data_start = sbat_start + KERNEL_IMAGE_SECTION_ALIGNMENT;
  // At least one file block: a loader that skips sections without file data would otherwise
  // leave the zero-initialised part unset.
  const uint32_t data_raw =
      static_cast<uint32_t>(align_up(std::max<size_t>(parts.data.size(), 1), KERNEL_IMAGE_FILE_ALIGNMENT));
  // The memory size cannot be smaller than the data itself, even if parts are filled in by hand.
  // It can be smaller than the raw size, which is rounded up to a file block.
  const uint32_t data_virtual = static_cast<uint32_t>(std::max<uint64_t>(parts.data_memory_size, parts.data.size()));
  const uint32_t file_size = data_start + data_raw;
  // Counts zero-initialised memory that the file does not hold. A data_virtual of 0x1400 takes two
  // pages after data_start, even if the file has just one block there.
  const uint32_t image_size =
      static_cast<uint32_t>(align_up(data_start + data_virtual, KERNEL_IMAGE_SECTION_ALIGNMENT));
  // The length from the protected-mode start to the end of memory, not of the file, because the
  // decompressor moves its zero-initialised part along with the rest.
  const uint64_t span = image_size - text_start;

  // Starts out as zeros, and later steps rely on it: the padding after .sbat and .data, the NUL
  // behind the version text and the unused header space are never written.
  std::vector<uint8_t> file(file_size, 0);

  pe_dos_header dos{};
  dos.e_magic = PE_DOS_MAGIC;
  dos.e_lfanew = KERNEL_IMAGE_PE_SIGNATURE_OFFSET;
  put(&file, 0, dos);

  pe_image_headers64 pe{};
  pe.Signature = PE_SIGNATURE;
  pe.FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
  pe.FileHeader.NumberOfSections = KERNEL_IMAGE_SECTION_COUNT;
  pe.FileHeader.SizeOfOptionalHeader = KERNEL_IMAGE_OPTIONAL_HEADER_SIZE;
  pe.FileHeader.Characteristics = KERNEL_IMAGE_COFF_CHARACTERISTICS;
  pe_optional_header64& opt = pe.OptionalHeader;
  opt.Magic = PE_OPTIONAL_HEADER64_MAGIC;
  opt.SizeOfCode = text_size;
  opt.SizeOfInitializedData = 0x3000 + KERNEL_IMAGE_COMPAT_SIZE + KERNEL_IMAGE_SECTION_ALIGNMENT + data_raw;
  // Stays 0 when the image has no EFI entry; the note from symbol_offset is then the only sign of
  // it at build time.
  opt.AddressOfEntryPoint = parts.pe_entry;
  opt.BaseOfCode = text_start;
  opt.ImageBase = 0;
  opt.SectionAlignment = KERNEL_IMAGE_SECTION_ALIGNMENT;
  opt.FileAlignment = KERNEL_IMAGE_FILE_ALIGNMENT;
  opt.MajorImageVersion = KERNEL_IMAGE_MAJOR_VERSION;
  opt.MinorImageVersion = KERNEL_IMAGE_MINOR_VERSION;
  opt.SizeOfImage = image_size;
  opt.SizeOfHeaders = KERNEL_IMAGE_SIZE_OF_HEADERS;
  opt.Subsystem = IMAGE_SUBSYSTEM_EFI_APPLICATION;
  opt.DllCharacteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  opt.NumberOfRvaAndSizes = KERNEL_IMAGE_NUMBER_OF_RVA_AND_SIZES;
  // Only the first six directories are in the header; the security directory stays empty until
  // the image is signed.
  std::memcpy(file.data() + KERNEL_IMAGE_PE_SIGNATURE_OFFSET, &pe,
              offsetof(pe_image_headers64, OptionalHeader) + KERNEL_IMAGE_OPTIONAL_HEADER_SIZE);

  // There is one address for each section because its place in memory and in the file are the same
  // number.
  struct section_plan {
    const char* name;
    uint32_t address;
    uint32_t virtual_size;
    uint32_t raw_size;
    uint32_t characteristics;
  };
  const section_plan sections[KERNEL_IMAGE_SECTION_COUNT] = {
      {".setup", KERNEL_IMAGE_SETUP_SECTION_OFFSET, KERNEL_IMAGE_COMPAT_OFFSET - KERNEL_IMAGE_SETUP_SECTION_OFFSET,
       KERNEL_IMAGE_COMPAT_OFFSET - KERNEL_IMAGE_SETUP_SECTION_OFFSET, KERNEL_IMAGE_SECTION_DATA_RO},
      {".compat", KERNEL_IMAGE_COMPAT_OFFSET, KERNEL_IMAGE_COMPAT_SIZE, KERNEL_IMAGE_COMPAT_SIZE,
       KERNEL_IMAGE_SECTION_DATA_RO},
      {".text", text_start, text_size, text_size, KERNEL_IMAGE_SECTION_TEXT},
      {".sbat", sbat_start, KERNEL_IMAGE_SECTION_ALIGNMENT, KERNEL_IMAGE_SECTION_ALIGNMENT,
       KERNEL_IMAGE_SECTION_DATA_RO},
      {".data", data_start, data_virtual, data_raw, KERNEL_IMAGE_SECTION_DATA_RW},
  };
  for (size_t i = 0; i < KERNEL_IMAGE_SECTION_COUNT; i++) {
    pe_section_header sh{};
    // The name field has 8 bytes and was zeroed, so shorter names are padded as PE requires. A
    // name longer than 8 would run into the next field.
    std::memcpy(sh.Name, sections[i].name, std::strlen(sections[i].name));
    sh.VirtualSize = sections[i].virtual_size;
    sh.VirtualAddress = sections[i].address;
    sh.SizeOfRawData = sections[i].raw_size;
    sh.PointerToRawData = sections[i].address;  // image base 0: file offset = virtual address
    sh.Characteristics = sections[i].characteristics;
    put(&file, KERNEL_IMAGE_SECTION_TABLE_OFFSET + i * sizeof(pe_section_header), sh);
  }

  std::memset(file.data() + KERNEL_IMAGE_FILL_START, KERNEL_IMAGE_FILL_BYTE,
              KERNEL_IMAGE_SETUP_HEADER_OFFSET - KERNEL_IMAGE_FILL_START);

  kernel_setup_header h{};
  h.setup_sector_count = SETUP_SECTOR_COUNT;
  h.root_mount_readonly = 1;
  // Counted in units of 16 bytes and taken from the file size, so zero-initialised memory is left
  // out: 0x801000 bytes give 0x80100.
  h.protected_size_16 = (file_size - text_start) / 16;
  h.requested_video_mode = SETUP_VIDEO_MODE_NORMAL;
  h.boot_signature = SETUP_BOOT_SIGNATURE;
  h.setup_jump[0] = SETUP_JUMP_OPCODE;
  h.setup_jump[1] = SETUP_JUMP_DISPLACEMENT;
  h.header_magic = SETUP_HEADER_MAGIC;
  h.protocol_version = SETUP_PROTOCOL_VERSION;
  h.legacy_20c = SETUP_LEGACY_20C;
  // The protocol counts this offset from 0x200, so text at 0x280 is stored as 0x80.
  h.version_string_offset = static_cast<uint16_t>(KERNEL_IMAGE_VERSION_TEXT_OFFSET - 0x200);
  h.load_flags = LOAD_FLAG_LOADED_HIGH;
  h.legacy_212 = SETUP_LEGACY_212;
  h.protected_entry_address = SETUP_PROTECTED_ENTRY_ADDRESS;
  h.legacy_224 = SETUP_LEGACY_224;
  h.initrd_address_limit = SETUP_INITRD_ADDRESS_LIMIT;
  h.load_alignment = SETUP_LOAD_ALIGNMENT;
  h.relocatable = 1;
  h.alignment_log2 = SETUP_ALIGNMENT_LOG2;
  h.extended_load_flags = SETUP_EXTENDED_LOAD_FLAGS;
  h.cmdline_size_limit = SETUP_CMDLINE_SIZE_LIMIT;
  // Counted from the protected-mode start, not from the start of the file, like the handover and
  // info block offsets below.
  h.payload_offset = parts.payload_offset;
  h.payload_length = parts.payload_length;
  h.preferred_load_address = SETUP_PREFERRED_LOAD_ADDRESS;
  // With 40 MiB unpacked, a kernel of 48 MiB, the payload ending at 12 MiB and a span of 13 MiB,
  // the kernel's 48 MiB exceed the 40 MiB plus margin. The footprint is 48 + 13 - 12 = 49 MiB. The
  // copy then starts at 36 MiB and its payload ends at 48 MiB, just above the kernel.
  h.unpacked_footprint = static_cast<uint32_t>(
      kernel_image_unpacked_footprint(parts.constants.unpacked_length, parts.constants.kernel_total_size,
                                      uint64_t{parts.payload_offset} + parts.payload_length, span));
  h.handover_entry_offset = parts.handover_entry_offset;
  h.info_block_offset = parts.info_block_offset;
  put(&file, KERNEL_IMAGE_SETUP_HEADER_OFFSET, h);

  std::memcpy(file.data() + KERNEL_IMAGE_SETUP_HEADER_END, KERNEL_IMAGE_REAL_MODE_STOP,
              sizeof KERNEL_IMAGE_REAL_MODE_STOP);
  // One byte is held back for the terminating NUL, which is already in the zeroed buffer. A longer
  // version text is cut without a message.
  size_t version_room = KERNEL_IMAGE_VERSION_TEXT_END - KERNEL_IMAGE_VERSION_TEXT_OFFSET - 1;
  std::memcpy(file.data() + KERNEL_IMAGE_VERSION_TEXT_OFFSET, options.version_text.data(),
              std::min(options.version_text.size(), version_room));

  // The record is written even when there is no compatibility entry, and its address is then 0.
  // The section's other bytes stay zero.
  kernel_compat_entry compat{KERNEL_COMPAT_TYPE_ENTRY, KERNEL_COMPAT_ENTRY_SIZE, IMAGE_FILE_MACHINE_I386,
                             parts.compat_entry};
  put(&file, KERNEL_IMAGE_COMPAT_OFFSET, compat);

  // The three copies use the real lengths of the parts, which may be shorter than the raw sizes in
  // the section table; the zeroed buffer supplies the difference.
  std::memcpy(file.data() + text_start, parts.text.data(), parts.text.size());
  std::memcpy(file.data() + sbat_start, parts.sbat.data(), parts.sbat.size());
  std::memcpy(file.data() + data_start, parts.data.data(), parts.data.size());
  return file;
}
