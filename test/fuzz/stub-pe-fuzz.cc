// PE header parsing and section location of one buffer, read both as a file and as a loaded
// image. The first byte picks raw input, or the input as patches over a valid image from the
// fixture builder, which gets past the header checks far more often than random bytes do.
// Whatever is located must lie inside the buffer; ASan checks every byte read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/boot/pe.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/memory.h"
#include "test/unit/builders/stub-pe-builder.h"

namespace {

volatile uint8_t sink;

void touch(std::span<const uint8_t> bytes, uint64_t offset, uint64_t size) {
  if (offset > bytes.size() || size > bytes.size() - offset)
    __builtin_trap();
  uint8_t x = 0;
  for (uint64_t i = 0; i < size; i++)
    x ^= bytes[offset + i];
  sink = x;
}

void check_as_file(std::span<const uint8_t> file) {
  const pe_section_header* table = nullptr;
  size_t n = 0;
  uint32_t size_of_image = 0;
  const efi_status table_status = pe_section_table_from_base(file, &table, &n, &size_of_image);
  if (table_status == EFI_SUCCESS) {
    const auto* first = reinterpret_cast<const uint8_t*>(table);
    if (first < file.data() || n == 0)
      __builtin_trap();
    touch(file, static_cast<uint64_t>(first - file.data()), n * sizeof(pe_section_header));
    for (size_t i = 0; i < n; i++)
      sink = static_cast<uint8_t>(pe_section_header_at(table, i).VirtualSize);
    const auto* pe = reinterpret_cast<const pe_image_headers64*>(
        file.data() + reinterpret_cast<const pe_dos_header*>(file.data())->e_lfanew);
    for (size_t d = 0; d < PE_NUMBEROF_DIRECTORY_ENTRIES; d++)
      sink = static_cast<uint8_t>(pe_data_directory(pe, d).Size);
  }

  bool has_signature = false;
  const efi_status signature_status = pe_buffer_has_signature(file, &has_signature);
  // The signature walk is the table walk without the table.
  if (table_status == EFI_SUCCESS && signature_status != EFI_SUCCESS)
    __builtin_trap();

  located_section found[UKI_SECTION_COUNT] = {};
  const efi_status locate_status = pe_buffer_locate_sections(file, found);
  if (locate_status != table_status)
    __builtin_trap();
  for (const auto& f : found)
    touch(file, f.file_offset, f.file_size);
  if (found[UKI_SECTION_DTBAUTO].memory_size != 0 || found[UKI_SECTION_EFIFW].memory_size != 0)
    __builtin_trap();
}

void check_as_loaded(std::span<const uint8_t> loaded) {
  located_section found[UKI_SECTION_COUNT] = {};
  if (pe_memory_locate_sections(loaded, found) != EFI_SUCCESS)
    return;
  for (const auto& f : found)
    touch(loaded, f.memory_offset, f.memory_size);
}

std::vector<uint8_t> patched_image(std::span<const uint8_t> patches) {
  pe_builder_image image = pe_builder_default_image();
  pe_builder_add_profile(&image, "ID=one\n", {pe_builder_text_section(".cmdline", "one")});
  std::vector<uint8_t> bytes = pe_builder_build(image);
  pe_builder_apply_patches(&bytes, patches);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  fake_memory memory;
  memory.install(fw);
  stub_binding scope{fw};
  if (size == 0)
    return 0;

  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::vector<uint8_t> made =
      (data[0] & 1) ? patched_image(rest) : std::vector<uint8_t>(rest.begin(), rest.end());
  // A copy of exactly the right size, so ASan sees the first byte past the end. pe functions
  // assert a non-null base, and an empty vector may have none.
  if (made.empty())
    return 0;
  const std::vector<uint8_t> exact(made.begin(), made.end());
  check_as_file(exact);
  check_as_loaded(exact);

  if (memory.live_pool() != 0 || memory.live_pages() != 0)
    __builtin_trap();  // the readers never allocate
  return 0;
}
