// Profile split and section location over section tables the input describes: names from a
// small set (".profile" among them, and near misses), sizes and offsets left to the layout or
// forced to what the input says. Checks that every record lies inside the image, that the parts
// cover the table, and that only existing profiles are found.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/boot/pe.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/console.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/handles.h"
#include "test/fake-firmware/memory.h"
#include "test/unit/builders/stub-pe-builder.h"

namespace {

constexpr const char* NAMES[] = {
    ".profile", ".profile", ".kivar",   ".cmdline", ".initrd", ".osrel",  ".dtbauto",
    ".efifw",   ".hwids",   ".profilX", ".profil",  ".cmdlin", ".pcrsig", ".text",
};
constexpr size_t BYTES_PER_SECTION = 6;
constexpr size_t MAX_SECTIONS = 48;

volatile uint8_t sink;

void touch(std::span<const uint8_t> bytes, uint64_t offset, uint64_t size) {
  if (offset > bytes.size() || size > bytes.size() - offset)
    __builtin_trap();
  uint8_t x = 0;
  for (uint64_t i = 0; i < size; i++)
    x ^= bytes[offset + i];
  sink = x;
}

// Six bytes a section: name, contents length, which fields to force, and a 24-bit value that
// the forced fields take (scaled, so that both small and near-4 GiB values come up).
pe_builder_image image_from(std::span<const uint8_t> input) {
  pe_builder_image image;
  for (size_t at = 0; at + BYTES_PER_SECTION <= input.size() && image.sections.size() < MAX_SECTIONS;
       at += BYTES_PER_SECTION) {
    const uint8_t* p = input.data() + at;
    pe_builder_section s = pe_builder_text_section(NAMES[p[0] % std::size(NAMES)], "");
    s.data.assign(p[1], static_cast<uint8_t>(p[0]));
    const uint32_t value = static_cast<uint32_t>(p[3] | (p[4] << 8) | (p[5] << 16));
    const uint32_t scaled = (p[2] & 0x80) ? ~value : value;
    if (p[2] & 1)
      s.virtual_size = scaled;
    if (p[2] & 2)
      s.virtual_address = scaled;
    if (p[2] & 4)
      s.size_of_raw_data = scaled;
    if (p[2] & 8)
      s.pointer_to_raw_data = scaled;
    image.sections.push_back(std::move(s));
  }
  return image;
}

void check_records(std::span<const uint8_t> loaded, uint64_t size_bound, const located_section* found) {
  for (size_t i = 0; i < UKI_SECTION_COUNT; i++) {
    if (found[i].memory_size == 0)
      continue;
    if (found[i].memory_offset + found[i].memory_size > size_bound)
      __builtin_trap();
    touch(loaded, found[i].memory_offset, found[i].memory_size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  fake_memory memory;
  // Hardware-ID selection looks for the EDID and the firmware's devicetree, and reports bad blobs.
  fake_console console;
  fake_handles handles;
  fake_config_tables tables;
  memory.install(fw);
  console.install(fw);
  handles.install(fw);
  tables.install(fw);
  stub_binding scope{fw};
  if (size < 4)
    return 0;

  uint32_t asked = 0;
  __builtin_memcpy(&asked, data, sizeof(asked));
  const pe_builder_image image = image_from({data + 4, size - 4});
  if (image.sections.empty())
    return 0;
  const std::vector<uint8_t> built = pe_builder_build_loaded(image);
  const std::vector<uint8_t> loaded(built.begin(), built.end());  // exactly sized for ASan

  const pe_section_header* table = nullptr;
  size_t n = 0;
  uint32_t size_of_image = 0;
  if (pe_section_table_from_base(loaded, &table, &n, &size_of_image) != EFI_SUCCESS)
    __builtin_trap();  // the builder's headers are always good
  const uint64_t base = reinterpret_cast<uintptr_t>(loaded.data());
  const uint64_t size_bound = std::min<uint64_t>(size_of_image, loaded.size());

  // The parts: the base part, then one per ".profile" header, together the whole table.
  size_t n_profiles = 0;
  size_t covered = 0;
  for (size_t j = 0; j < n; j++) {
    if (!pe_section_name_equal(reinterpret_cast<const char*>(pe_section_header_at(table, j).Name), ".profile"))
      continue;
    if (n_profiles == 0)
      covered = j;
    covered += pe_section_table_find_profile_length(table, n, table + j);
    n_profiles++;
  }
  if ((n_profiles == 0 ? n : covered) != n)
    __builtin_trap();

  located_section found[UKI_SECTION_COUNT] = {};
  if (pe_locate_profile_sections(table, n, UINT32_MAX, base, size_bound, found) != EFI_SUCCESS)
    __builtin_trap();
  if (found[UKI_SECTION_PROFILE].memory_size != 0)
    __builtin_trap();  // the base part never holds a ".profile"
  check_records(loaded, size_bound, found);

  const uint32_t tried[] = {0, 1, static_cast<uint32_t>(n_profiles), asked};
  for (uint32_t profile : tried) {
    if (profile == UINT32_MAX)
      continue;
    located_section overlaid[UKI_SECTION_COUNT];
    std::copy(std::begin(found), std::end(found), overlaid);
    const efi_status s = pe_locate_profile_sections(table, n, profile, base, size_bound, overlaid);
    if ((s == EFI_SUCCESS) != (profile < n_profiles))
      __builtin_trap();
    if (s != EFI_SUCCESS && !std::equal(std::begin(found), std::end(found), overlaid))
      __builtin_trap();  // a missing profile changes nothing
    check_records(loaded, size_bound, overlaid);
  }

  // The same table as a file.
  const std::vector<uint8_t> file_built = pe_builder_build(image);
  const std::vector<uint8_t> file(file_built.begin(), file_built.end());
  located_section from_file[UKI_SECTION_COUNT] = {};
  if (pe_buffer_locate_sections(file, from_file) != EFI_SUCCESS)
    __builtin_trap();
  for (const auto& f : from_file)
    touch(file, f.file_offset, f.file_size);

  if (memory.live_pool() != 0 || memory.live_pages() != 0)
    __builtin_trap();
  return 0;
}
