// PE headers and section location. Every image here is outside input: each field is checked
// against the bytes actually present before it is used, in a form no sum can wrap, and headers
// are read by copying, since nothing promises their alignment.

#include "src/boot/pe.h"

#include "platform/efi/devicetree.h"
#include "src/boot/chid.h"
#include "src/boot/devicetree.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/hwids.h"
#include "src/boot/util.h"

namespace {

// The fields verify_pe judges, copied out of a PE32 or PE32+ header.
struct pe_header_fields {
  uint32_t signature;
  uint16_t machine;
  uint16_t n_sections;
  uint16_t size_of_optional_header;
  uint16_t magic;
  uint32_t n_rva_and_sizes;
};

constexpr size_t PE_OPTIONAL_HEADER_OFFSET = offsetof(pe_image_headers64, OptionalHeader);
// The optional-header sizes that include data directories 0-5.
constexpr uint16_t PE32_MIN_OPTIONAL_HEADER = offsetof(pe_optional_header32, DataDirectory) + 6 * 8;
constexpr uint16_t PE32PLUS_MIN_OPTIONAL_HEADER = offsetof(pe_optional_header64, DataDirectory) + 6 * 8;
constexpr uint32_t PE_MIN_DATA_DIRECTORIES = 6;
static_assert(PE32_MIN_OPTIONAL_HEADER == 144 && PE32PLUS_MIN_OPTIONAL_HEADER == 160);

bool is_pe32(uint16_t magic) {
  return magic == PE_OPTIONAL_HEADER32_MAGIC;
}

pe_header_fields pe_header_fields_read(const pe_image_headers64* pe) {
  const uint16_t magic = read_at<uint16_t>(pe, PE_OPTIONAL_HEADER_OFFSET);
  const size_t n_rva_offset =
      PE_OPTIONAL_HEADER_OFFSET + (is_pe32(magic) ? offsetof(pe_optional_header32, NumberOfRvaAndSizes)
                                                  : offsetof(pe_optional_header64, NumberOfRvaAndSizes));
  return {
      .signature = read_at<uint32_t>(pe, offsetof(pe_image_headers64, Signature)),
      .machine = read_at<uint16_t>(pe, offsetof(pe_image_headers64, FileHeader.Machine)),
      .n_sections = read_at<uint16_t>(pe, offsetof(pe_image_headers64, FileHeader.NumberOfSections)),
      .size_of_optional_header = read_at<uint16_t>(pe, offsetof(pe_image_headers64, FileHeader.SizeOfOptionalHeader)),
      .magic = magic,
      .n_rva_and_sizes = read_at<uint32_t>(pe, n_rva_offset),
  };
}

struct pe_header_check {
  const char* what;
  bool (*holds)(const pe_header_fields& h, bool allow_compatibility);
};

// In this order: each later test reads fields the earlier ones vouched for.
constexpr pe_header_check PE_HEADER_CHECKS[] = {
    {"PE signature", [](const pe_header_fields& h, bool) { return h.signature == PE_SIGNATURE; }},
    {"machine type",
     [](const pe_header_fields& h, bool allow_compatibility) {
       // Machine 0 marks an image entered through its ".compat" entry; only the kernel may be one.
       return h.machine == IMAGE_FILE_MACHINE_AMD64 || (allow_compatibility && h.machine == IMAGE_FILE_MACHINE_UNKNOWN);
     }},
    {"number of sections", [](const pe_header_fields& h, bool) { return h.n_sections != 0; }},
    {"optional header magic",
     [](const pe_header_fields& h, bool) {
       return h.magic == PE_OPTIONAL_HEADER32_MAGIC || h.magic == PE_OPTIONAL_HEADER64_MAGIC;
     }},
    {"optional header size",
     [](const pe_header_fields& h, bool) {
       return h.size_of_optional_header >= (is_pe32(h.magic) ? PE32_MIN_OPTIONAL_HEADER : PE32PLUS_MIN_OPTIONAL_HEADER);
     }},
    {"number of data directories",
     [](const pe_header_fields& h, bool) { return h.n_rva_and_sizes >= PE_MIN_DATA_DIRECTORIES; }},
};

// Steps shared by every header walk: the DOS header, where the PE header lies, and verify_pe.
efi_status pe_headers_from_base(std::span<const uint8_t> image, bool allow_compatibility, uint32_t* out_e_lfanew) {
  stub_assert_text(image.data() != nullptr, "base");
  if (image.size() < sizeof(pe_dos_header) || read_at<uint16_t>(image.data(), 0) != PE_DOS_MAGIC)
    return log_debug(EFI_LOAD_ERROR, "PE image of %zu bytes lacks a DOS header.", image.size());
  const uint32_t e_lfanew = read_at<uint32_t>(image.data(), offsetof(pe_dos_header, e_lfanew));
  if (e_lfanew < sizeof(pe_dos_header) || e_lfanew > image.size() || image.size() - e_lfanew < PE_HEADERS_MIN_SIZE)
    return log_debug(EFI_LOAD_ERROR, "PE header at %u does not fit the image of %zu bytes.", e_lfanew, image.size());
  const auto* dos = reinterpret_cast<const pe_dos_header*>(image.data());
  const auto* pe = reinterpret_cast<const pe_image_headers64*>(image.data() + e_lfanew);
  if (!verify_pe(dos, pe, allow_compatibility))
    return EFI_LOAD_ERROR;  // verify_pe said which test failed
  *out_e_lfanew = e_lfanew;
  return EFI_SUCCESS;
}

bool c_string_equal(const char* a, const char* b) {
  for (; *a == *b; a++, b++)
    if (*a == '\0')
      return true;
  return false;
}

bool is_hardware_specific_name(const char* name) {
  return c_string_equal(name, PE_DTBAUTO_SECTION_NAME) || c_string_equal(name, PE_EFIFW_SECTION_NAME);
}

bool wants_hardware_specific(const char* const* wanted_names) {
  for (size_t i = 0; wanted_names[i]; i++)
    if (is_hardware_specific_name(wanted_names[i]))
      return true;
  return false;
}

// Approval of a ".dtbauto" or ".efifw" candidate.
bool hardware_specific_section_approved(const char* name, const uint8_t* blob, uint64_t blob_size,
                                        std::span<const uint8_t> hwids, const hwids_entry* hwids_match,
                                        size_t section_index) {
  return c_string_equal(name, PE_DTBAUTO_SECTION_NAME)
             ? pe_use_this_dtb(blob, blob_size, hwids, hwids_match, section_index)
             : pe_use_this_firmware(blob, blob_size, hwids, hwids_match, section_index);
}

// What a failed match is worth saying: nothing to match is ordinary, a bad table is not.
int hwids_failure_level(efi_status s) {
  return s == EFI_NOT_FOUND ? LOG_DEBUG : LOG_ERR;
}

const char* section_name_at(const pe_section_header* section_table, size_t index) {
  return reinterpret_cast<const char*>(section_table) + index * sizeof(pe_section_header) +
         offsetof(pe_section_header, Name);
}

bool is_profile_header(const pe_section_header* section_table, size_t index) {
  return pe_section_name_equal(section_name_at(section_table, index), PE_PROFILE_SECTION_NAME);
}

size_t count_wanted(const char* const* wanted_names) {
  size_t n = 0;
  while (wanted_names[n])
    n++;
  return n;
}

}  // namespace

bool verify_pe(const pe_dos_header* dos, const pe_image_headers64* pe, bool allow_compatibility) {
  stub_assert(dos);
  stub_assert(pe);
  const pe_header_fields fields = pe_header_fields_read(pe);
  for (const auto& check : PE_HEADER_CHECKS)
    if (!check.holds(fields, allow_compatibility)) {
      log_debug(EFI_LOAD_ERROR, "PE header rejected: bad %s.", check.what);
      return false;
    }
  return true;
}

efi_status pe_section_table_from_base(std::span<const uint8_t> image, const pe_section_header** out_section_table,
                                      size_t* out_n_section_table, uint32_t* out_size_of_image) {
  return pe_section_table_from_base_internal(image, /*allow_compatibility=*/false, out_section_table,
                                             out_n_section_table, out_size_of_image);
}

efi_status pe_section_table_from_base_internal(std::span<const uint8_t> image, bool allow_compatibility,
                                               const pe_section_header** out_section_table, size_t* out_n_section_table,
                                               uint32_t* out_size_of_image) {
  uint32_t e_lfanew = 0;
  efi_status s = pe_headers_from_base(image, allow_compatibility, &e_lfanew);
  if (s != EFI_SUCCESS)
    return s;

  const auto* pe = reinterpret_cast<const pe_image_headers64*>(image.data() + e_lfanew);
  const pe_header_fields fields = pe_header_fields_read(pe);
  // e_lfanew <= size was checked, and the other terms are 16-bit: no wrap in 64 bits.
  const uint64_t table_offset = uint64_t{e_lfanew} + PE_OPTIONAL_HEADER_OFFSET + fields.size_of_optional_header;
  const uint64_t table_size = uint64_t{fields.n_sections} * sizeof(pe_section_header);
  if (table_offset > image.size() || image.size() - table_offset < table_size)
    return log_debug(EFI_LOAD_ERROR, "PE section table of %u entries at %zu does not fit the image of %zu bytes.",
                     fields.n_sections, static_cast<size_t>(table_offset), image.size());

  *out_section_table = reinterpret_cast<const pe_section_header*>(image.data() + table_offset);
  *out_n_section_table = fields.n_sections;
  if (out_size_of_image)
    *out_size_of_image = read_at<uint32_t>(pe, PE_OPTIONAL_HEADER_OFFSET + offsetof(pe_optional_header64, SizeOfImage));
  return EFI_SUCCESS;
}

pe_data_directory_entry pe_data_directory(const pe_image_headers64* pe, size_t index) {
  stub_assert(pe);
  stub_assert(index < PE_NUMBEROF_DIRECTORY_ENTRIES);
  const pe_header_fields fields = pe_header_fields_read(pe);
  const size_t directories = is_pe32(fields.magic) ? offsetof(pe_optional_header32, DataDirectory)
                                                   : offsetof(pe_optional_header64, DataDirectory);
  const size_t entry_end = directories + (index + 1) * sizeof(pe_data_directory_entry);
  // An entry the header does not declare is not there, whatever bytes follow.
  if (index >= fields.n_rva_and_sizes || entry_end > fields.size_of_optional_header)
    return {};
  return read_at<pe_data_directory_entry>(
      pe, PE_OPTIONAL_HEADER_OFFSET + directories + index * sizeof(pe_data_directory_entry));
}

efi_status pe_buffer_has_signature(std::span<const uint8_t> buffer, bool* out_has_signature) {
  stub_assert_text(buffer.data() != nullptr, "buffer");
  uint32_t e_lfanew = 0;
  efi_status s = pe_headers_from_base(buffer, /*allow_compatibility=*/false, &e_lfanew);
  if (s != EFI_SUCCESS)
    return s;
  const auto* pe = reinterpret_cast<const pe_image_headers64*>(buffer.data() + e_lfanew);
  // Only the size counts: a table at some offset with no bytes is no signature.
  *out_has_signature = pe_data_directory(pe, IMAGE_DIRECTORY_ENTRY_SECURITY).Size != 0;
  return EFI_SUCCESS;
}

pe_section_header pe_section_header_at(const pe_section_header* section_table, size_t index) {
  stub_assert(section_table);
  return read_at<pe_section_header>(section_table, index * sizeof(pe_section_header));
}

bool pe_section_name_equal(const char* header_name, const char* wanted_name) {
  // Stops at the first difference or a NUL in both, so wanted_name is never read past its end.
  for (size_t i = 0; i < PE_SECTION_NAME_SIZE; i++) {
    if (header_name[i] != wanted_name[i])
      return false;
    if (header_name[i] == '\0')
      return true;
  }
  return true;
}

void pe_locate_sections_internal(const pe_section_header* section_table, size_t n_section_table,
                                 const char* const* wanted_names, uint64_t validate_base, uint64_t size_bound,
                                 std::span<const uint8_t> hwids, const hwids_entry* hwids_match,
                                 std::span<located_section> out_sections) {
  stub_assert(section_table || n_section_table == 0);
  stub_assert(wanted_names);
  stub_assert(out_sections.size() >= count_wanted(wanted_names));
  if (!section_table || n_section_table == 0)
    return;

  for (size_t i = 0; wanted_names[i]; i++) {
    const char* name = wanted_names[i];
    const bool hardware_specific = is_hardware_specific_name(name);
    for (size_t j = 0; j < n_section_table; j++) {
      if (!pe_section_name_equal(section_name_at(section_table, j), name))
        continue;
      const pe_section_header h = pe_section_header_at(section_table, j);
      // Both fields are 32-bit, so the sum cannot wrap in 64 bits.
      const uint64_t end = uint64_t{h.VirtualAddress} + h.VirtualSize;
      if (end > size_bound)
        continue;
      if (validate_base != 0 && end > UINT64_MAX - validate_base)
        continue;
      if (hardware_specific) {
        // Only a blob in memory can be judged; a file buffer never yields one.
        if (validate_base == 0)
          break;
        const auto* blob = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(validate_base + h.VirtualAddress));
        stub_assert_text(blob, c_string_equal(name, PE_DTBAUTO_SECTION_NAME) ? "dtb" : "efifw");
        if (!hardware_specific_section_approved(name, blob, h.VirtualSize, hwids, hwids_match, j))
          continue;
      }
      out_sections[i] = {
          .memory_size = h.VirtualSize,
          .memory_offset = h.VirtualAddress,
          .file_size = h.SizeOfRawData < h.VirtualSize ? h.SizeOfRawData : h.VirtualSize,
          .file_offset = h.PointerToRawData,
      };
      break;
    }
  }
}

void pe_locate_sections(const pe_section_header* section_table, size_t n_section_table, const char* const* wanted_names,
                        uint64_t validate_base, uint64_t size_bound, std::span<located_section> out_sections) {
  stub_assert(wanted_names);
  if (!wants_hardware_specific(wanted_names)) {
    pe_locate_sections_internal(section_table, n_section_table, wanted_names, validate_base, size_bound,
                                /*hwids=*/{}, /*hwids_match=*/nullptr, out_sections);
    return;
  }
  stub_assert(validate_base != 0);

  // The table that serves this part is the part's own.
  located_section hwids_record[1] = {};
  pe_locate_sections_internal(section_table, n_section_table, pe_hwids_section_names, validate_base, size_bound,
                              /*hwids=*/{}, /*hwids_match=*/nullptr, hwids_record);
  if (hwids_record[0].memory_size == 0) {
    pe_locate_sections_internal(section_table, n_section_table, wanted_names, validate_base, size_bound,
                                /*hwids=*/{}, /*hwids_match=*/nullptr, out_sections);
    return;
  }
  // The first pass bounded the record by size_bound and the address space: the sum cannot wrap.
  const std::span<const uint8_t> hwids{
      reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(validate_base + hwids_record[0].memory_offset)),
      static_cast<size_t>(hwids_record[0].memory_size)};

  // With a devicetree of the firmware's own, that devicetree decides, not the hardware IDs.
  if (!pe_firmware_devicetree()) {
    const hwids_entry* devicetree_entry = nullptr;
    efi_status s = chid_match(hwids, HWIDS_ENTRY_DEVICETREE, &devicetree_entry);
    if (s != EFI_SUCCESS)
      log_full(s, hwids_failure_level(s), "HWID matching failed, no DT blob will be selected: %m");
    else
      pe_locate_sections_internal(section_table, n_section_table, wanted_names, validate_base, size_bound, hwids,
                                  devicetree_entry, out_sections);
  }

  // Records only add up: a ".dtbauto" chosen above stays, since a firmware entry approves none.
  const hwids_entry* firmware_entry = nullptr;
  efi_status s = chid_match(hwids, HWIDS_ENTRY_FIRMWARE, &firmware_entry);
  if (s != EFI_SUCCESS) {
    log_full(s, hwids_failure_level(s), "No UEFI FW will be selected: %m");
    pe_locate_sections_internal(section_table, n_section_table, wanted_names, validate_base, size_bound,
                                /*hwids=*/{}, /*hwids_match=*/nullptr, out_sections);
    return;
  }
  pe_locate_sections_internal(section_table, n_section_table, wanted_names, validate_base, size_bound, hwids,
                              firmware_entry, out_sections);
}

const void* pe_firmware_devicetree() {
  return find_configuration_table(DEVICETREE_TABLE_GUID);
}

bool pe_use_this_dtb(const uint8_t* blob, uint64_t blob_size, std::span<const uint8_t> hwids,
                     const hwids_entry* hwids_match, size_t section_index) {
  stub_assert_text(blob, "dtb");
  // The table cannot hold more than the address space above it; the parser bounds itself by that.
  const size_t size = static_cast<size_t>(blob_size);
  const void* firmware = pe_firmware_devicetree();
  const char* firmware_compatible = firmware ? devicetree_get_compatible(firmware, SIZE_MAX) : nullptr;
  if (firmware_compatible)
    return devicetree_match_by_compatible(blob, size, {firmware_compatible, strlen8(firmware_compatible)}) ==
           EFI_SUCCESS;

  if (hwids.empty() || !hwids_match)
    return false;
  if (hwids_entry_type(hwids_match->descriptor) != HWIDS_ENTRY_DEVICETREE || hwids_match->compatible_offset == 0)
    return false;
  efi_status s = devicetree_match_by_compatible(blob, size, hwids_text_at(hwids, hwids_match->compatible_offset));
  if (s == EFI_INVALID_PARAMETER)
    log_error(s, "Found bad DT blob in PE section %zu", section_index);
  return s == EFI_SUCCESS;
}

bool pe_use_this_firmware(const uint8_t* blob, uint64_t blob_size, std::span<const uint8_t> hwids,
                          const hwids_entry* hwids_match, size_t section_index) {
  stub_assert_text(blob, "efifw");
  if (hwids.empty() || !hwids_match)
    return false;
  // A devicetree entry never looks at the blob, so a bad one says nothing then.
  if (hwids_entry_type(hwids_match->descriptor) != HWIDS_ENTRY_FIRMWARE || hwids_match->compatible_offset == 0)
    return false;
  std::string_view fwid;
  if (efifw_blob_validate({blob, static_cast<size_t>(blob_size)}, &fwid) != EFI_SUCCESS) {
    log_error(EFI_INVALID_PARAMETER, "Found bad efifw blob in PE section %zu", section_index);
    return false;
  }
  return fwid == hwids_text_at(hwids, hwids_match->compatible_offset);
}

efi_status pe_memory_locate_sections(std::span<const uint8_t> image,
                                     std::span<located_section, UKI_SECTION_COUNT> out_sections) {
  stub_assert_text(image.data() != nullptr, "base");
  const pe_section_header* table = nullptr;
  size_t n_table = 0;
  uint32_t size_of_image = 0;
  efi_status s = pe_section_table_from_base(image, &table, &n_table, &size_of_image);
  if (s != EFI_SUCCESS)
    return s;
  // A header claiming more than was mapped must not let a section reach past the mapping.
  const uint64_t size_bound = size_of_image < image.size() ? size_of_image : image.size();
  pe_locate_sections(table, n_table, uki_section_names, reinterpret_cast<uintptr_t>(image.data()), size_bound,
                     out_sections);
  return EFI_SUCCESS;
}

efi_status pe_buffer_locate_sections(std::span<const uint8_t> buffer,
                                     std::span<located_section, UKI_SECTION_COUNT> out_sections) {
  stub_assert_text(buffer.data() != nullptr, "buffer");
  const pe_section_header* table = nullptr;
  size_t n_table = 0;
  uint32_t size_of_image = 0;
  efi_status s = pe_section_table_from_base(buffer, &table, &n_table, &size_of_image);
  if (s != EFI_SUCCESS)
    return s;

  located_section found[UKI_SECTION_COUNT] = {};
  pe_locate_sections_internal(table, n_table, uki_section_names, /*validate_base=*/0, size_of_image,
                              /*hwids=*/{}, /*hwids_match=*/nullptr, found);
  for (size_t i = 0; i < UKI_SECTION_COUNT; i++) {
    const located_section& f = found[i];
    if (f.memory_size == 0 && f.memory_offset == 0 && f.file_size == 0 && f.file_offset == 0)
      continue;  // not located: the caller's record stays
    const bool fits = f.file_offset <= buffer.size() && f.file_size <= buffer.size() - f.file_offset;
    out_sections[i] = fits ? f : located_section{};
  }
  return EFI_SUCCESS;
}

size_t pe_section_table_find_profile_length(const pe_section_header* section_table, size_t n_section_table,
                                            const pe_section_header* start) {
  stub_assert(start >= section_table);
  stub_assert(start < section_table + n_section_table);
  stub_assert_text(pe_section_name_equal(reinterpret_cast<const char*>(start), PE_PROFILE_SECTION_NAME),
                   "pe_section_name_equal((const char *) start->Name, \".profile\")");
  const size_t first = static_cast<size_t>(start - section_table);
  size_t end = first + 1;
  while (end < n_section_table && !is_profile_header(section_table, end))
    end++;
  return end - first;
}

efi_status pe_locate_profile_sections(const pe_section_header* section_table, size_t n_section_table, uint32_t profile,
                                      uint64_t validate_base, uint64_t size_bound,
                                      std::span<located_section, UKI_SECTION_COUNT> out_sections) {
  stub_assert(section_table || n_section_table == 0);

  const pe_section_header* part = nullptr;
  size_t n_part = 0;
  if (profile == UINT32_MAX) {
    if (!section_table)
      return EFI_NOT_FOUND;
    stub_assert(n_section_table > 0);
    // From header 0 itself: a table that opens with ".profile" has an empty base part.
    while (n_part < n_section_table && !is_profile_header(section_table, n_part))
      n_part++;
    part = section_table;
  } else {
    if (!section_table || n_section_table == 0)
      return EFI_NOT_FOUND;
    uint32_t seen = 0;
    for (size_t j = 0; j < n_section_table && !part; j++) {
      if (!is_profile_header(section_table, j))
        continue;
      if (seen == profile)
        part = section_table + j;
      seen++;
    }
    if (!part)
      return EFI_NOT_FOUND;
    n_part = pe_section_table_find_profile_length(section_table, n_section_table, part);
  }

  pe_locate_sections(part, n_part, uki_section_names, validate_base, size_bound, out_sections);
  return EFI_SUCCESS;
}
