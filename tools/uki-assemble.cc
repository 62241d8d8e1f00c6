// UKI assembly. The stub is outside input like any file: every header field is checked against
// the file before it is used, and every new size and address is checked to fit its 32-bit field.
#include "tools/uki-assemble.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t OPTIONAL_HEADER_OFFSET = offsetof(pe_image_headers64, OptionalHeader);
constexpr size_t SIZE_OF_IMAGE_OFFSET = OPTIONAL_HEADER_OFFSET + offsetof(pe_optional_header64, SizeOfImage);
constexpr size_t SIZE_OF_INITIALIZED_DATA_OFFSET =
    OPTIONAL_HEADER_OFFSET + offsetof(pe_optional_header64, SizeOfInitializedData);
constexpr size_t CHECKSUM_OFFSET = OPTIONAL_HEADER_OFFSET + offsetof(pe_optional_header64, CheckSum);
constexpr size_t NUMBER_OF_SECTIONS_OFFSET = offsetof(pe_image_headers64, FileHeader.NumberOfSections);
// The certificate table entry is the last directory we need to see.
constexpr size_t MIN_OPTIONAL_HEADER = offsetof(pe_optional_header64, DataDirectory) +
                                       (IMAGE_DIRECTORY_ENTRY_SECURITY + 1) * sizeof(pe_data_directory_entry);

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
  return text;
}

bool range_fits(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

bool is_power_of_two(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// Callers keep value below 2^33 (every input is a 32-bit field or a sum of two).
uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

template <typename T>
T read_at(std::span<const uint8_t> bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));  // callers checked the range
  return value;
}

template <typename T>
void write_at(std::vector<uint8_t>* bytes, size_t offset, const T& value) {
  std::memcpy(bytes->data() + offset, &value, sizeof(T));
}

// What assembly needs to know about the stub, every field checked.
struct stub_layout {
  size_t pe_offset = 0;
  pe_file_header file_header{};
  pe_optional_header64 optional{};  // the part SizeOfOptionalHeader covers; the rest zero
  size_t table_offset = 0;
  size_t table_end = 0;
  size_t room_end = 0;     // headers may be written up to here
  uint64_t image_end = 0;  // end of the last section in memory
};

bool fail(std::string* out_error, std::string message) {
  *out_error = std::move(message);
  return false;
}

bool read_stub(std::span<const uint8_t> stub, stub_layout* out, std::string* out_error) {
  stub_layout l;
  if (stub.size() < sizeof(pe_dos_header) || read_at<uint16_t>(stub, 0) != PE_DOS_MAGIC)
    return fail(out_error, "not a PE image (no MZ header)");
  l.pe_offset = read_at<uint32_t>(stub, offsetof(pe_dos_header, e_lfanew));
  if (l.pe_offset < sizeof(pe_dos_header) ||
      !range_fits(l.pe_offset, OPTIONAL_HEADER_OFFSET + MIN_OPTIONAL_HEADER, stub.size()))
    return fail(out_error, "PE header offset " + hex(l.pe_offset) + " lies outside the file");
  if (read_at<uint32_t>(stub, l.pe_offset) != PE_SIGNATURE)
    return fail(out_error, "bad PE signature");
  l.file_header = read_at<pe_file_header>(stub, l.pe_offset + offsetof(pe_image_headers64, FileHeader));
  if (l.file_header.Machine != IMAGE_FILE_MACHINE_AMD64)
    return fail(out_error, "machine " + hex(l.file_header.Machine) + " is not x86-64");
  const size_t optional_size = l.file_header.SizeOfOptionalHeader;
  if (optional_size < MIN_OPTIONAL_HEADER)
    return fail(out_error, "optional header size " + std::to_string(optional_size) + " is too small for PE32+");
  if (!range_fits(l.pe_offset + OPTIONAL_HEADER_OFFSET, optional_size, stub.size()))
    return fail(out_error, "optional header lies outside the file");
  std::memcpy(&l.optional, stub.data() + l.pe_offset + OPTIONAL_HEADER_OFFSET,
              std::min(optional_size, sizeof(pe_optional_header64)));
  if (l.optional.Magic != PE_OPTIONAL_HEADER64_MAGIC)
    return fail(out_error, "optional header magic " + hex(l.optional.Magic) + " is not PE32+");
  if (l.optional.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_SECURITY)
    return fail(out_error, "no certificate table entry among the data directories");
  const pe_data_directory_entry certificates = l.optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
  // The signature covers the section table and the data: sections added after signing would
  // break it, so signing has to come last.
  if (certificates.VirtualAddress != 0 || certificates.Size != 0)
    return fail(out_error, "the stub is signed (certificate table at " + hex(certificates.VirtualAddress) +
                               "); assemble the unsigned stub and sign the result");
  if (!is_power_of_two(l.optional.FileAlignment) || !is_power_of_two(l.optional.SectionAlignment))
    return fail(out_error, "FileAlignment " + hex(l.optional.FileAlignment) + " or SectionAlignment " +
                               hex(l.optional.SectionAlignment) + " is not a power of two");

  l.table_offset = l.pe_offset + OPTIONAL_HEADER_OFFSET + optional_size;
  const size_t n = l.file_header.NumberOfSections;
  if (!range_fits(l.table_offset, n * sizeof(pe_section_header), stub.size()))
    return fail(out_error, "section table lies outside the file");
  l.table_end = l.table_offset + n * sizeof(pe_section_header);

  // The header room ends where the headers end or where the first section begins, whichever
  // comes first, in the file and in memory.
  uint64_t room_end = std::min<uint64_t>(l.optional.SizeOfHeaders, stub.size());
  uint64_t image_end = l.optional.SizeOfHeaders;
  for (size_t i = 0; i < n; i++) {
    const auto h = read_at<pe_section_header>(stub, l.table_offset + i * sizeof(pe_section_header));
    if (h.SizeOfRawData != 0) {
      if (!range_fits(h.PointerToRawData, h.SizeOfRawData, stub.size()))
        return fail(out_error, "section " + std::to_string(i) + " raw data lies outside the file");
      room_end = std::min<uint64_t>(room_end, h.PointerToRawData);
    }
    room_end = std::min<uint64_t>(room_end, h.VirtualAddress);
    image_end = std::max<uint64_t>(image_end, uint64_t{h.VirtualAddress} + std::max(h.VirtualSize, h.SizeOfRawData));
  }
  if (room_end < l.table_end)
    return fail(out_error, "the section table overlaps section data");
  l.room_end = static_cast<size_t>(room_end);
  l.image_end = image_end;
  *out = l;
  return true;
}

bool check_name(const std::string& name, std::string* out_error) {
  if (name.empty() || name.size() > PE_SECTION_NAME_SIZE)
    return fail(out_error, "section name '" + name + "' must have 1 to 8 bytes");
  if (name.find('\0') != std::string::npos)
    return fail(out_error, "section name '" + name + "' holds a NUL byte");
  return true;
}

// A section of VirtualSize 0 is one the stub treats as absent, so an empty input is written as
// one NUL byte: an empty ".cmdline" then is an empty command line, which a passed one cannot
// replace under Secure Boot.
std::span<const uint8_t> section_data(const uki_section_input& s) {
  static constexpr uint8_t EMPTY_SECTION_DATA[1] = {0};
  if (s.data.empty())
    return EMPTY_SECTION_DATA;
  return s.data;
}

}  // namespace

uint32_t uki_pe_checksum(std::span<const uint8_t> image, size_t checksum_offset) {
  // The field itself counts as zero; an odd last byte as a word with a zero high byte.
  auto byte_at = [&](size_t i) -> uint64_t {
    if (i >= image.size() || (i >= checksum_offset && i - checksum_offset < sizeof(uint32_t)))
      return 0;
    return image[i];
  };
  uint64_t sum = 0;
  for (size_t i = 0; i < image.size(); i += 2) {
    sum += byte_at(i) | (byte_at(i + 1) << 8);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint32_t>((sum & 0xffff) + image.size());
}

bool uki_assemble(std::span<const uint8_t> stub, const std::vector<uki_section_input>& sections,
                  std::vector<uint8_t>* out_image, std::string* out_error) {
  stub_layout l;
  if (!read_stub(stub, &l, out_error))
    return false;
  for (const auto& s : sections)
    if (!check_name(s.name, out_error))
      return false;

  const size_t n_old = l.file_header.NumberOfSections;
  const size_t free_headers = (l.room_end - l.table_end) / sizeof(pe_section_header);
  if (sections.size() > free_headers)
    return fail(out_error, std::to_string(sections.size()) + " sections to add, but the stub's header room holds " +
                               std::to_string(free_headers) + " more section headers");
  if (n_old + sections.size() > UINT16_MAX)
    return fail(out_error, "too many sections");
  const size_t new_headers_end = l.table_end + sections.size() * sizeof(pe_section_header);
  if (std::any_of(stub.begin() + static_cast<ptrdiff_t>(l.table_end),
                  stub.begin() + static_cast<ptrdiff_t>(new_headers_end), [](uint8_t b) { return b != 0; }))
    return fail(out_error, "the header room after the section table is not empty");

  const uint64_t file_alignment = l.optional.FileAlignment;
  const uint64_t section_alignment = l.optional.SectionAlignment;
  uint64_t file_end = align_up(stub.size(), file_alignment);
  // After the last section and after whatever else SizeOfImage reserves.
  uint64_t address = align_up(std::max<uint64_t>(l.image_end, l.optional.SizeOfImage), section_alignment);
  uint64_t image_end = l.image_end;
  uint64_t initialized_data = l.optional.SizeOfInitializedData;
  std::vector<pe_section_header> headers;
  for (const auto& s : sections) {
    const uint64_t size = section_data(s).size();
    if (size > UINT32_MAX)
      return fail(out_error, "section " + s.name + " is larger than 4 GiB");
    pe_section_header h{};
    std::memcpy(h.Name, s.name.data(), s.name.size());
    const uint64_t raw_size = align_up(size, file_alignment);
    h.VirtualSize = static_cast<uint32_t>(size);
    h.VirtualAddress = static_cast<uint32_t>(address);
    h.SizeOfRawData = static_cast<uint32_t>(raw_size);
    h.PointerToRawData = static_cast<uint32_t>(file_end);
    h.Characteristics = UKI_SECTION_CHARACTERISTICS;
    headers.push_back(h);
    file_end += raw_size;
    image_end = address + size;
    initialized_data += raw_size;
    address = align_up(address + size, section_alignment);
    if (address > UINT32_MAX || file_end > UINT32_MAX || initialized_data > UINT32_MAX)
      return fail(out_error, "the image would grow past the 4 GiB that PE fields can describe");
  }
  const uint64_t size_of_image = align_up(std::max<uint64_t>(image_end, l.optional.SizeOfImage), section_alignment);
  if (size_of_image > UINT32_MAX)
    return fail(out_error, "the image would grow past the 4 GiB that PE fields can describe");

  std::vector<uint8_t> image(stub.begin(), stub.end());
  image.resize(static_cast<size_t>(file_end), 0);
  for (size_t i = 0; i < headers.size(); i++) {
    write_at(&image, l.table_end + i * sizeof(pe_section_header), headers[i]);
    const std::span<const uint8_t> data = section_data(sections[i]);
    std::memcpy(image.data() + headers[i].PointerToRawData, data.data(), data.size());
  }
  write_at(&image, l.pe_offset + NUMBER_OF_SECTIONS_OFFSET, static_cast<uint16_t>(n_old + sections.size()));
  write_at(&image, l.pe_offset + SIZE_OF_IMAGE_OFFSET, static_cast<uint32_t>(size_of_image));
  write_at(&image, l.pe_offset + SIZE_OF_INITIALIZED_DATA_OFFSET, static_cast<uint32_t>(initialized_data));
  // A zero checksum means none was computed, and stays so; a real one must describe the new file.
  if (l.optional.CheckSum != 0)
    write_at(&image, l.pe_offset + CHECKSUM_OFFSET, uki_pe_checksum(image, l.pe_offset + CHECKSUM_OFFSET));
  *out_image = std::move(image);
  return true;
}
