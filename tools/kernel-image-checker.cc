// Kernel image checker. It reads the file as outside input, and recomputes what it can from the
// file alone instead of trusting the builder: the payload is decoded again with the host's
// zstd, and the relocation lists are walked as extraction walks them.
#include "tools/kernel-image-checker.h"

#define ZSTD_STATIC_LINKING_ONLY  // the frame header reader
#include <zstd.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kernel/decompressor/payload.h"
#include "platform/elf.h"
#include "platform/pe.h"
#include "tools/kernel-image-layout.h"

namespace {

constexpr uint32_t OPTIONAL_HEADER = KERNEL_IMAGE_PE_SIGNATURE_OFFSET + 24;

// Fields whose value the layout fixes, by file offset.
struct fixed_field {
  const char* name;
  uint32_t offset;
  uint8_t width;
  uint64_t value;
};
constexpr fixed_field FIXED_FIELDS[] = {
    {"DOS magic", 0x00, 2, PE_DOS_MAGIC},
    {"e_lfanew", 0x3c, 4, KERNEL_IMAGE_PE_SIGNATURE_OFFSET},
    {"PE signature", 0x40, 4, PE_SIGNATURE},
    {"Machine", 0x44, 2, IMAGE_FILE_MACHINE_AMD64},
    {"NumberOfSections", 0x46, 2, KERNEL_IMAGE_SECTION_COUNT},
    {"SizeOfOptionalHeader", 0x54, 2, KERNEL_IMAGE_OPTIONAL_HEADER_SIZE},
    {"optional header Magic", OPTIONAL_HEADER + 0, 2, PE_OPTIONAL_HEADER64_MAGIC},
    {"SizeOfUninitializedData", OPTIONAL_HEADER + 12, 4, 0},
    {"BaseOfCode", OPTIONAL_HEADER + 20, 4, KERNEL_IMAGE_PROTECTED_START},
    {"ImageBase", OPTIONAL_HEADER + 24, 8, 0},
    {"SectionAlignment", OPTIONAL_HEADER + 32, 4, KERNEL_IMAGE_SECTION_ALIGNMENT},
    {"FileAlignment", OPTIONAL_HEADER + 36, 4, KERNEL_IMAGE_FILE_ALIGNMENT},
    {"MajorImageVersion", OPTIONAL_HEADER + 44, 2, KERNEL_IMAGE_MAJOR_VERSION},
    {"MinorImageVersion", OPTIONAL_HEADER + 46, 2, KERNEL_IMAGE_MINOR_VERSION},
    {"SizeOfHeaders", OPTIONAL_HEADER + 60, 4, KERNEL_IMAGE_SIZE_OF_HEADERS},
    {"Subsystem", OPTIONAL_HEADER + 68, 2, IMAGE_SUBSYSTEM_EFI_APPLICATION},
    {"DllCharacteristics", OPTIONAL_HEADER + 70, 2, IMAGE_DLLCHARACTERISTICS_NX_COMPAT},
    {"NumberOfRvaAndSizes", OPTIONAL_HEADER + 108, 4, KERNEL_IMAGE_NUMBER_OF_RVA_AND_SIZES},
    {"export directory", OPTIONAL_HEADER + 112 + 0 * 8, 8, 0},
    {"import directory", OPTIONAL_HEADER + 112 + 1 * 8, 8, 0},
    {"resource directory", OPTIONAL_HEADER + 112 + 2 * 8, 8, 0},
    {"exception directory", OPTIONAL_HEADER + 112 + 3 * 8, 8, 0},
    {"base relocation directory", OPTIONAL_HEADER + 112 + 5 * 8, 8, 0},
    {"setup_sector_count", 0x1f1, 1, SETUP_SECTOR_COUNT},
    {"root_mount_readonly", 0x1f2, 2, 1},
    {"header field 0x1f8", 0x1f8, 2, 0},
    {"requested_video_mode", 0x1fa, 2, SETUP_VIDEO_MODE_NORMAL},
    {"root_device", 0x1fc, 2, 0},
    {"boot_signature", 0x1fe, 2, SETUP_BOOT_SIGNATURE},
    {"setup_jump", 0x200, 2, 0x6aeb},
    {"header_magic", 0x202, 4, SETUP_HEADER_MAGIC},
    {"protocol_version", 0x206, 2, SETUP_PROTOCOL_VERSION},
    {"header field 0x208", 0x208, 4, 0},
    {"header field 0x20c", 0x20c, 2, SETUP_LEGACY_20C},
    {"loader_type", 0x210, 1, 0},
    {"load_flags", 0x211, 1, LOAD_FLAG_LOADED_HIGH},
    {"header field 0x212", 0x212, 2, SETUP_LEGACY_212},
    {"protected_entry_address", 0x214, 4, SETUP_PROTECTED_ENTRY_ADDRESS},
    {"initrd_address", 0x218, 4, 0},
    {"initrd_size", 0x21c, 4, 0},
    {"header field 0x220", 0x220, 4, 0},
    {"header field 0x226", 0x226, 2, 0},
    {"cmdline_address", 0x228, 4, 0},
    {"initrd_address_limit", 0x22c, 4, SETUP_INITRD_ADDRESS_LIMIT},
    {"load_alignment", 0x230, 4, SETUP_LOAD_ALIGNMENT},
    {"relocatable", 0x234, 1, 1},
    {"alignment_log2", 0x235, 1, SETUP_ALIGNMENT_LOG2},
    {"extended_load_flags", 0x236, 2, SETUP_EXTENDED_LOAD_FLAGS},
    {"cmdline_size_limit", 0x238, 4, SETUP_CMDLINE_SIZE_LIMIT},
    {"header field 0x23c", 0x23c, 4, 0},
    {"header field 0x240", 0x240, 8, 0},
    {"extra_data_head", 0x250, 8, 0},
    {"preferred_load_address", 0x258, 8, SETUP_PREFERRED_LOAD_ADDRESS},
    {".compat record type", KERNEL_IMAGE_COMPAT_OFFSET + 0, 1, KERNEL_COMPAT_TYPE_ENTRY},
    {".compat record size", KERNEL_IMAGE_COMPAT_OFFSET + 1, 1, KERNEL_COMPAT_ENTRY_SIZE},
    {".compat record machine", KERNEL_IMAGE_COMPAT_OFFSET + 2, 2, IMAGE_FILE_MACHINE_I386},
    {".compat list end", KERNEL_IMAGE_COMPAT_OFFSET + 8, 1, 0},
};

struct section_rule {
  const char* name;
  uint32_t characteristics;
};
constexpr section_rule SECTION_RULES[KERNEL_IMAGE_SECTION_COUNT] = {
    {".setup", KERNEL_IMAGE_SECTION_DATA_RO}, {".compat", KERNEL_IMAGE_SECTION_DATA_RO},
    {".text", KERNEL_IMAGE_SECTION_TEXT},     {".sbat", KERNEL_IMAGE_SECTION_DATA_RO},
    {".data", KERNEL_IMAGE_SECTION_DATA_RW},
};

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

bool range_ok(uint64_t total, uint64_t offset, uint64_t size) {
  return offset <= total && size <= total - offset;
}

uint64_t read_le(std::span<const uint8_t> bytes, uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; i++)
    value |= uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

template <typename T>
T read_struct(std::span<const uint8_t> bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

struct checker {
  std::span<const uint8_t> image;
  const kernel_image_check_options& options;
  kernel_image_report report;

  void expect(bool condition, const std::string& failure) {
    if (!condition)
      report.failures.push_back(failure);
  }
  void expect_value(const std::string& name, uint64_t found, uint64_t wanted) {
    expect(found == wanted, name + " is " + hex(found) + ", expected " + hex(wanted));
  }
  // A missing entry point is a failure only when entries are required.
  void missing_entry(const std::string& what) {
    if (options.require_entries)
      report.failures.push_back(what + " is 0: the image has no such entry");
    else
      report.notes.push_back(what + " is 0: the image has no such entry yet");
  }

  void run();
  void check_sections(const pe_optional_header64& opt);
  void check_payload(uint32_t text_size, uint32_t span);
  void check_relocation_lists(std::span<const uint8_t> unpacked, const kernel_proper_constants& constants);
};

void checker::run() {
  // Everything up to the protected-mode start, plus one page, must be there to be read.
  if (image.size() < KERNEL_IMAGE_PROTECTED_START + KERNEL_IMAGE_SECTION_ALIGNMENT) {
    report.failures.push_back("file is " + std::to_string(image.size()) + " bytes, too short for a kernel image");
    return;
  }
  for (const fixed_field& field : FIXED_FIELDS)
    expect_value(field.name, read_le(image, field.offset, field.width), field.value);
  for (uint32_t offset = KERNEL_IMAGE_FILL_START; offset < KERNEL_IMAGE_SETUP_HEADER_OFFSET; offset++) {
    if (image[offset] != KERNEL_IMAGE_FILL_BYTE) {
      report.failures.push_back("fill byte at " + hex(offset) + " is not 0xff");
      break;
    }
  }

  pe_optional_header64 opt = read_struct<pe_optional_header64>(image, OPTIONAL_HEADER);
  check_sections(opt);
  if (!report.failures.empty())
    return;  // the rest reads through the section table

  pe_section_header text = read_struct<pe_section_header>(image, KERNEL_IMAGE_SECTION_TABLE_OFFSET + 2 * 40);
  kernel_setup_header header = read_struct<kernel_setup_header>(image, KERNEL_IMAGE_SETUP_HEADER_OFFSET);
  uint32_t text_size = text.VirtualSize;

  // The protected-mode part runs to the end of the file, or to the signature once signed.
  const pe_data_directory_entry security = opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
  uint64_t protected_end = security.Size != 0 ? security.VirtualAddress : image.size();
  expect_value("protected_size_16 * 16 + protected-mode start",
               uint64_t{header.protected_size_16} * 16 + text.VirtualAddress, protected_end);
  if (security.Size != 0)
    expect(range_ok(image.size(), security.VirtualAddress, security.Size), "the signature lies outside the file");
  else
    expect_value("security directory address", security.VirtualAddress, 0);

  // Version text: NUL-terminated inside the setup area, after the header.
  uint64_t version = uint64_t{header.version_string_offset} + 0x200;
  bool version_ok = version >= KERNEL_IMAGE_SETUP_HEADER_END && version < KERNEL_IMAGE_PROTECTED_START &&
                    std::memchr(image.data() + version, 0, KERNEL_IMAGE_PROTECTED_START - version) != nullptr;
  expect(version_ok, "the version text at " + hex(version) + " is not a NUL-terminated text in the setup area");

  if (opt.AddressOfEntryPoint == 0)
    missing_entry("AddressOfEntryPoint");
  else
    expect(opt.AddressOfEntryPoint >= text.VirtualAddress && opt.AddressOfEntryPoint < text.VirtualAddress + text_size,
           "AddressOfEntryPoint " + hex(opt.AddressOfEntryPoint) + " lies outside .text");
  uint32_t compat_entry = static_cast<uint32_t>(read_le(image, KERNEL_IMAGE_COMPAT_OFFSET + 4, 4));
  if (compat_entry == 0)
    missing_entry("the .compat entry point");
  else
    expect(compat_entry >= text.VirtualAddress && compat_entry < text.VirtualAddress + text_size,
           "the .compat entry point " + hex(compat_entry) + " lies outside .text");
  if (header.handover_entry_offset == 0)
    missing_entry("handover_entry_offset");
  else
    expect(uint64_t{header.handover_entry_offset} + KERNEL_IMAGE_HANDOVER64_OFFSET < text_size,
           "the 64-bit handover entry at handover_entry_offset + 0x200 lies outside .text");

  expect(range_ok(text_size, header.info_block_offset, sizeof(kernel_info_block)),
         "info_block_offset " + hex(header.info_block_offset) + " lies outside .text");
  if (report.failures.empty()) {
    kernel_info_block info =
        read_struct<kernel_info_block>(image, uint64_t{text.VirtualAddress} + header.info_block_offset);
    expect_value("kernel_info_block magic", info.magic, KERNEL_INFO_MAGIC);
    expect_value("kernel_info_block fixed size", info.fixed_size, KERNEL_INFO_FIXED_SIZE);
    expect_value("kernel_info_block total size", info.total_size, KERNEL_INFO_FIXED_SIZE);
    expect_value("kernel_info_block highest extra-data type", info.highest_extra_data_type,
                 KERNEL_INFO_HIGHEST_EXTRA_DATA_TYPE);
  }

  check_payload(text_size, opt.SizeOfImage - text.VirtualAddress);

  pe_kernel_result pe = kernel_image_pe_kernel_info(image);
  if (pe.verdict != pe_kernel_verdict::usable) {
    std::string what = std::string("the boot stub's PE header inspection refuses the image as ") +
                       (pe.verdict == pe_kernel_verdict::bad ? "a bad kernel image" : "unsupported") + ": " + pe.reason;
    if (opt.AddressOfEntryPoint == 0 && !options.require_entries)
      report.notes.push_back(what);
    else
      report.failures.push_back(what);
  } else {
    expect_value("size in memory seen by the boot stub", pe.size_in_memory, opt.SizeOfImage);
  }
}

void checker::check_sections(const pe_optional_header64& opt) {
  uint32_t expected_address = KERNEL_IMAGE_SETUP_SECTION_OFFSET;
  uint64_t initialised = 0;
  for (size_t i = 0; i < KERNEL_IMAGE_SECTION_COUNT; i++) {
    pe_section_header sh = read_struct<pe_section_header>(image, KERNEL_IMAGE_SECTION_TABLE_OFFSET + i * 40);
    std::string name(reinterpret_cast<const char*>(sh.Name), strnlen(reinterpret_cast<const char*>(sh.Name), 8));
    const section_rule& rule = SECTION_RULES[i];
    std::string which = std::string("section ") + std::to_string(i) + " (" + rule.name + ")";
    expect(name == rule.name, which + " is named \"" + name + "\"");
    expect_value(which + " VirtualAddress", sh.VirtualAddress, expected_address);
    expect_value(which + " PointerToRawData (equal to its address)", sh.PointerToRawData, sh.VirtualAddress);
    expect_value(which + " Characteristics", sh.Characteristics, rule.characteristics);
    expect_value(which + " PointerToRelocations", sh.PointerToRelocations, 0);
    expect(sh.SizeOfRawData % KERNEL_IMAGE_FILE_ALIGNMENT == 0, which + " SizeOfRawData is not file-aligned");
    expect(sh.SizeOfRawData != 0, which + " has no file data (a loader would skip it)");
    expect(sh.SizeOfRawData <= sh.VirtualSize, which + " has more file data than memory");
    expect(range_ok(image.size(), sh.PointerToRawData, sh.SizeOfRawData), which + " file data lies outside the file");
    expect(uint64_t{sh.VirtualAddress} + sh.VirtualSize <= opt.SizeOfImage, which + " reaches beyond SizeOfImage");
    switch (i) {
    case 0:
      expect_value(which + " size", sh.VirtualSize, KERNEL_IMAGE_COMPAT_OFFSET - KERNEL_IMAGE_SETUP_SECTION_OFFSET);
      break;
    case 1:
      expect_value(which + " size", sh.VirtualSize, KERNEL_IMAGE_COMPAT_SIZE);
      break;
    case 2:
      expect(sh.VirtualSize % KERNEL_IMAGE_SECTION_ALIGNMENT == 0 && sh.VirtualSize != 0,
             which + " size is not a whole number of pages");
      expect_value(which + " SizeOfRawData", sh.SizeOfRawData, sh.VirtualSize);
      expect_value("SizeOfCode", opt.SizeOfCode, sh.VirtualSize);
      break;
    case 3:
      expect_value(which + " size", sh.VirtualSize, KERNEL_IMAGE_SECTION_ALIGNMENT);
      expect_value(which + " SizeOfRawData", sh.SizeOfRawData, KERNEL_IMAGE_SECTION_ALIGNMENT);
      break;
    case 4: {
      uint64_t file_end = uint64_t{sh.PointerToRawData} + sh.SizeOfRawData;
      uint64_t unsigned_end = opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].Size != 0
                                  ? opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].VirtualAddress
                                  : image.size();
      expect_value(which + " end of file data (the end of the file before any signature)", file_end, unsigned_end);
      expect_value("SizeOfImage", opt.SizeOfImage,
                   align_up(uint64_t{sh.VirtualAddress} + sh.VirtualSize, KERNEL_IMAGE_SECTION_ALIGNMENT));
      break;
    }
    default:
      break;
    }
    if (i != 2)
      initialised += sh.SizeOfRawData;
    expected_address =
        static_cast<uint32_t>(align_up(uint64_t{sh.VirtualAddress} + sh.VirtualSize, KERNEL_IMAGE_SECTION_ALIGNMENT));
  }
  expect_value("SizeOfInitializedData", opt.SizeOfInitializedData, initialised);
}

void checker::check_payload(uint32_t text_size, uint32_t span) {
  kernel_setup_header header = read_struct<kernel_setup_header>(image, KERNEL_IMAGE_SETUP_HEADER_OFFSET);
  uint64_t payload = uint64_t{KERNEL_IMAGE_PROTECTED_START} + header.payload_offset;
  if (header.payload_offset < sizeof(kernel_proper_constants) || header.payload_length < 4 ||
      !range_ok(text_size, header.payload_offset, header.payload_length)) {
    report.failures.push_back("payload_offset " + hex(header.payload_offset) + " and payload_length " +
                              hex(header.payload_length) + " do not lie inside .text after the constants record");
    return;
  }
  kernel_proper_constants constants =
      read_struct<kernel_proper_constants>(image, payload - sizeof(kernel_proper_constants));
  if (constants.magic != KERNEL_PROPER_CONSTANTS_MAGIC) {
    report.failures.push_back("no kernel proper constants record before the payload");
    return;
  }
  expect_value("kernel_link_address", constants.kernel_link_address, KERNEL_PROPER_LINK_ADDRESS);
  expect(constants.kernel_bss_offset <= constants.kernel_total_size, "kernel_bss_offset lies beyond kernel_total_size");
  expect(constants.kernel_text_length != 0 && constants.kernel_text_length <= constants.kernel_total_size,
         "kernel_text_length is 0 or beyond kernel_total_size");
  expect(range_ok(constants.kernel_total_size, constants.kernel_init_text_offset, constants.kernel_init_text_length),
         "the second executable range lies beyond kernel_total_size");

  std::span<const uint8_t> data = image.subspan(payload, header.payload_length);
  uint64_t trailing = read_le(data, data.size() - 4, 4);
  expect_value("the length word after the frame", trailing, constants.unpacked_length);
  size_t frame_length = ZSTD_findFrameCompressedSize(data.data(), data.size());
  if (ZSTD_isError(frame_length)) {
    report.failures.push_back(std::string("the payload is not a zstd frame: ") + ZSTD_getErrorName(frame_length));
    return;
  }
  expect_value("payload_length (one frame and the length word)", header.payload_length, uint64_t{frame_length} + 4);
  ZSTD_frameHeader frame{};
  if (ZSTD_getFrameHeader(&frame, data.data(), frame_length) != 0) {
    report.failures.push_back("the payload's frame header does not parse");
    return;
  }
  expect(frame.checksumFlag == 1, "the payload's frame carries no content checksum");
  expect_value("the frame's content size", frame.frameContentSize, constants.unpacked_length);

  expect_value("unpacked_footprint", header.unpacked_footprint,
               kernel_image_unpacked_footprint(constants.unpacked_length, constants.kernel_total_size,
                                               uint64_t{header.payload_offset} + header.payload_length, span));
  // The same properties from first principles: the decompressor's copy ends at base + footprint;
  // the code after the payload must lie above the kernel proper, and the payload's end the
  // in-place margin above the decoded data.
  uint64_t copy_payload_end =
      uint64_t{header.unpacked_footprint} - span + header.payload_offset + header.payload_length;
  expect(header.unpacked_footprint >= span, "unpacked_footprint is smaller than the image");
  expect(copy_payload_end >= constants.kernel_total_size && copy_payload_end >= constants.unpacked_length,
         "unpacked_footprint lets the kernel proper overlap the decompressor's code");
  expect(copy_payload_end >= constants.unpacked_length + kernel_image_in_place_margin(constants.unpacked_length),
         "unpacked_footprint leaves no in-place decoding margin");

  if (constants.unpacked_length < sizeof(elf64_header) || constants.unpacked_length > (uint64_t{1} << 32)) {
    report.failures.push_back("unpacked_length " + hex(constants.unpacked_length) + " is out of range");
    return;
  }
  std::vector<uint8_t> unpacked(constants.unpacked_length);
  size_t decoded = ZSTD_decompress(unpacked.data(), unpacked.size(), data.data(), frame_length);
  if (ZSTD_isError(decoded)) {
    report.failures.push_back(std::string("the payload does not decode: ") + ZSTD_getErrorName(decoded));
    return;
  }
  expect_value("decoded length", decoded, constants.unpacked_length);
  check_relocation_lists(unpacked, constants);
}

void checker::check_relocation_lists(std::span<const uint8_t> unpacked, const kernel_proper_constants& constants) {
  elf64_header elf = read_struct<elf64_header>(unpacked, 0);
  expect_value("the kernel proper's ELF magic", read_le(unpacked, 0, 4), 0x464c457f);
  expect(range_ok(unpacked.size(), elf.e_phoff, uint64_t{elf.e_phnum} * sizeof(elf64_program_header)),
         "the kernel proper's program headers lie outside it");
  expect(elf.e_entry >= KERNEL_PROPER_LINK_ADDRESS &&
             elf.e_entry - KERNEL_PROPER_LINK_ADDRESS < constants.kernel_total_size,
         "the kernel proper's entry point lies outside it");
  // Walked downwards from the end as extraction walks it: 32-bit list, then the 64-bit one.
  int64_t cursor = static_cast<int64_t>(unpacked.size()) - 4;
  for (unsigned width : {4u, 8u}) {
    for (;;) {
      if (cursor < 0) {
        report.failures.push_back("a relocation list has no terminating zero word");
        return;
      }
      int32_t word = static_cast<int32_t>(read_le(unpacked, static_cast<uint64_t>(cursor), 4));
      cursor -= 4;
      if (word == 0)
        break;
      uint64_t location = static_cast<uint64_t>(static_cast<int64_t>(word)) + 0x7f000000;
      if (location > constants.kernel_bss_offset || width > constants.kernel_bss_offset - location) {
        report.failures.push_back(std::to_string(width * 8) + "-bit relocation at " + hex(location) +
                                  " lies outside the kernel proper's initialised data");
        return;
      }
    }
  }
}

}  // namespace

kernel_image_report kernel_image_check(std::span<const uint8_t> image, const kernel_image_check_options& options) {
  checker c{image, options, {}};
  c.run();
  return c.report;
}

pe_kernel_result kernel_image_pe_kernel_info(std::span<const uint8_t> image) {
  pe_kernel_result result;
  auto refuse = [&](pe_kernel_verdict verdict, std::string reason) {
    result.verdict = verdict;
    result.reason = std::move(reason);
    return result;
  };
  if (image.size() < 0x40 || read_le(image, 0, 2) != PE_DOS_MAGIC)
    return refuse(pe_kernel_verdict::bad, "no DOS header");
  uint64_t pe = read_le(image, 0x3c, 4);
  if (pe < 0x40 || pe > image.size() || image.size() - pe < sizeof(pe_image_headers64))
    return refuse(pe_kernel_verdict::bad, "e_lfanew out of range");
  pe_image_headers64 headers = read_struct<pe_image_headers64>(image, pe);
  const pe_file_header& file = headers.FileHeader;
  const pe_optional_header64& opt = headers.OptionalHeader;
  // The header test with the compatibility machine allowed, as for a kernel image.
  bool pe_ok = headers.Signature == PE_SIGNATURE &&
               (file.Machine == IMAGE_FILE_MACHINE_AMD64 || file.Machine == IMAGE_FILE_MACHINE_UNKNOWN) &&
               file.NumberOfSections != 0 && opt.Magic == PE_OPTIONAL_HEADER64_MAGIC &&
               file.SizeOfOptionalHeader >= 160 && opt.NumberOfRvaAndSizes >= 6;
  if (!pe_ok)
    return refuse(pe_kernel_verdict::bad, "PE header test fails");
  result.section_alignment = std::has_single_bit(opt.SectionAlignment) ? opt.SectionAlignment : 4096;
  if (opt.MajorImageVersion == 0)
    return refuse(pe_kernel_verdict::unsupported, "MajorImageVersion is 0");
  if (opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size != 0)
    return refuse(pe_kernel_verdict::bad, "the image has base relocations");
  if (file.Machine == IMAGE_FILE_MACHINE_AMD64) {
    uint32_t entry = opt.AddressOfEntryPoint;
    if (entry == 0 || entry < opt.SizeOfHeaders || entry >= opt.SizeOfImage)
      return refuse(pe_kernel_verdict::bad, "AddressOfEntryPoint " + hex(entry) + " is not inside the image");
    result.entry_point = entry;
  } else {
    uint64_t table = pe + 24 + file.SizeOfOptionalHeader;
    if (!range_ok(image.size(), table, uint64_t{file.NumberOfSections} * sizeof(pe_section_header)))
      return refuse(pe_kernel_verdict::unsupported, "section table outside the file");
    uint32_t entry = 0;
    bool found = false;
    for (uint16_t i = 0; i < file.NumberOfSections && !found; i++) {
      pe_section_header sh = read_struct<pe_section_header>(image, table + i * sizeof(pe_section_header));
      if (std::memcmp(sh.Name, ".compat\0", 8) != 0 || uint64_t{sh.VirtualAddress} + sh.VirtualSize > opt.SizeOfImage)
        continue;
      found = true;
      if (!range_ok(image.size(), sh.VirtualAddress, sh.VirtualSize))
        return refuse(pe_kernel_verdict::unsupported, ".compat lies outside the file");
      uint64_t at = sh.VirtualAddress;
      uint64_t end = at + sh.VirtualSize;
      while (end - at >= 8) {
        uint8_t type = image[at];
        uint8_t size = image[at + 1];
        if (type == 0 || size == 0 || size > end - at)
          break;
        if (type == KERNEL_COMPAT_TYPE_ENTRY && size >= 8 && read_le(image, at + 2, 2) == IMAGE_FILE_MACHINE_AMD64) {
          entry = static_cast<uint32_t>(read_le(image, at + 4, 4));
          break;
        }
        at += size;
      }
    }
    if (!found)
      return refuse(pe_kernel_verdict::unsupported, "no .compat section");
    if (entry == 0)
      return refuse(pe_kernel_verdict::unsupported, "no x86-64 entry in .compat");
    if (entry >= opt.SizeOfImage)
      return refuse(pe_kernel_verdict::bad, "the .compat entry lies beyond SizeOfImage");
    result.compat_entry_point = entry;
  }
  result.size_in_memory = opt.SizeOfImage;
  result.verdict = pe_kernel_verdict::usable;
  return result;
}
