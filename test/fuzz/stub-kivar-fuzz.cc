// The kernel image's headers as the launch reads them: pe_kernel_info, the header helpers, and
// the own PE loader's section checks and copy. The first byte picks raw input, or the input as
// patches over a kernel-like image from the fixture builder.
//
// The loader must never reach the kernel's entry here: the input is made NX_COMPAT and every
// memory-attribute change fails, so a kernel with a loaded code section stops before the call,
// and one without is only inspected. Whatever happens, nothing may stay allocated.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/efi/protocol/loaded-image.h"
#include "src/boot/efi-log.h"
#include "src/boot/kivar.h"
#include "src/boot/pe-loader.h"
#include "src/boot/pe.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/console.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/handles.h"
#include "test/fake-firmware/memory-attribute.h"
#include "test/fake-firmware/memory.h"
#include "test/fake-firmware/stall.h"
#include "test/fake-firmware/variables.h"
#include "test/unit/builders/stub-pe-builder.h"

namespace {

// Bigger kernels are refused before the copy only by running out of memory.
constexpr uint64_t LOAD_SIZE_MAX = 16 << 20;

std::vector<uint8_t> patched_kernel(std::span<const uint8_t> patches) {
  pe_builder_image image;
  pe_builder_section text;
  text.name = ".text";
  text.data.assign(0x200, 0xcc);
  text.characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
  pe_builder_section compat = pe_builder_text_section(".compat", std::string(0x200, '\0'));
  compat.data[0] = 1;
  compat.data[1] = 8;
  compat.data[2] = 0x64;
  compat.data[3] = 0x86;
  compat.data[5] = 0x10;  // entry 0x1000
  pe_builder_section data = pe_builder_text_section(".data", std::string(0x200, 'd'));
  data.virtual_size = 0x800;
  image.sections = {text, compat, data};
  image.dll_characteristics = IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
  std::vector<uint8_t> bytes = pe_builder_build(image);
  pe_builder_apply_patches(&bytes, patches);
  return bytes;
}

// Whether the loader would find a code section to protect: then the failing attribute
// protocol stops it before the entry.
bool has_loaded_code_section(std::span<const uint8_t> kernel) {
  const pe_section_header* table = nullptr;
  size_t n = 0;
  if (pe_section_table_from_base_internal(kernel, /*allow_compatibility=*/true, &table, &n, nullptr) != EFI_SUCCESS)
    return true;  // the loader stops at the table
  for (size_t i = 0; i < n; i++) {
    const pe_section_header h = pe_section_header_at(table, i);
    if (h.SizeOfRawData != 0 && (h.Characteristics & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE)) != 0)
      return true;
  }
  return false;
}

void force_nx_compat(std::vector<uint8_t>* kernel) {
  if (kernel->size() < sizeof(pe_dos_header))
    return;
  uint32_t e_lfanew = 0;
  std::memcpy(&e_lfanew, kernel->data() + offsetof(pe_dos_header, e_lfanew), sizeof(e_lfanew));
  const size_t at = size_t{e_lfanew} + offsetof(pe_image_headers64, OptionalHeader.DllCharacteristics);
  if (e_lfanew <= kernel->size() && kernel->size() - e_lfanew >= sizeof(pe_image_headers64))
    (*kernel)[at + 1] |= IMAGE_DLLCHARACTERISTICS_NX_COMPAT >> 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  fake_firmware fw;
  fake_memory memory;
  fake_console console;
  fake_stall stall;
  fake_handles handles;
  fake_variables variables;
  fake_memory_attribute attributes;
  console.mirror_to_stderr = false;
  memory.install(fw);
  console.install(fw);
  stall.install(fw);
  handles.install(fw);
  variables.install(fw);
  attributes.install(handles);
  attributes.fail_at = 0;
  attributes.fail_status = EFI_DEVICE_ERROR;
  stub_binding scope{fw};

  const std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<uint8_t> kernel = (data[0] & 1) ? patched_kernel(rest) : std::vector<uint8_t>(rest.begin(), rest.end());
  if (kernel.empty())
    return 0;
  force_nx_compat(&kernel);
  const std::vector<uint8_t> exact(kernel.begin(), kernel.end());  // ASan sees the first byte past the end

  kernel_pe_info info{};
  const efi_status s = pe_kernel_info(exact, &info);
  (void)pe_kernel_check_no_relocation(exact);
  (void)pe_kernel_check_nx_compat(exact);
  if (s == EFI_SUCCESS) {
    const uint32_t entry = info.entry_point ? info.entry_point : info.compat_entry_point;
    if ((info.entry_point == 0) == (info.compat_entry_point == 0) || entry >= info.size_in_memory ||
        (info.section_alignment & (info.section_alignment - 1)) != 0)
      __builtin_trap();
  }

  if (s == EFI_SUCCESS && info.size_in_memory <= LOAD_SIZE_MAX && info.section_alignment <= LOAD_SIZE_MAX &&
      has_loaded_code_section(exact)) {
    efi_loaded_image_protocol stub_loaded{};
    handles.add(&stub_loaded, EFI_LOADED_IMAGE_PROTOCOL_GUID, &stub_loaded);
    char16_t cmdline[] = u"quiet";
    const efi_status launched =
        kivar_exec(&stub_loaded, cmdline, {const_cast<uint8_t*>(exact.data()), exact.size()}, {});
    if (launched == EFI_SUCCESS || stub_loaded.ImageBase != nullptr)
      __builtin_trap();
  }

  if (memory.live_pool() != 0 || memory.live_pages() != 0)
    __builtin_trap();
  return 0;
}
