// The stub's own PE loader: the kernel's PE header inspection, the copy of its sections into
// pages of its own, their protection, and the call of its entry with the stub's loaded image
// turned into a description of the kernel. The kernel image is outside input: every header
// field is checked against the bytes present, in a form no sum can wrap, before anything is
// copied or called.

#include "src/boot/pe-loader.h"

#include "platform/arith.h"
#include "platform/boot-params.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/system-table.h"
#include "platform/pe.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/exit-guard.h"
#include "src/boot/initrd.h"
#include "src/boot/pe.h"
#include "src/boot/util.h"

namespace {

using efi_image_entry_point = efi_status(EFIAPI*)(efi_handle image_handle, efi_system_table* system_table);

constexpr uint64_t PAGE_MASK = EFI_PAGE_SIZE - 1;

// The DOS and PE headers, copied out of the kernel buffer (nothing promises their alignment).
// False when the DOS header, e_lfanew or the PE header do not fit the buffer.
bool kernel_headers_read(std::span<const uint8_t> kernel, pe_dos_header* out_dos, pe_image_headers64* out_pe) {
  if (!kernel.data() || kernel.size() < sizeof(pe_dos_header))
    return false;
  pe_dos_header dos{};
  __builtin_memcpy(&dos, kernel.data(), sizeof(dos));
  if (dos.e_magic != PE_DOS_MAGIC || dos.e_lfanew < sizeof(pe_dos_header) || dos.e_lfanew > kernel.size() ||
      kernel.size() - dos.e_lfanew < PE_HEADERS_MIN_SIZE)
    return false;
  __builtin_memcpy(out_pe, kernel.data() + dos.e_lfanew, sizeof(*out_pe));
  *out_dos = dos;
  return true;
}

// The entry of the ".compat" table for x86-64. Every way of not finding one is EFI_UNSUPPORTED:
// such a kernel is still bootable through its handover entry.
efi_status compat_entry_find(std::span<const uint8_t> kernel, uint32_t size_of_image, uint32_t* out_entry) {
  const pe_section_header* table = nullptr;
  size_t n_table = 0;
  if (pe_section_table_from_base_internal(kernel, /*allow_compatibility=*/true, &table, &n_table, nullptr) !=
      EFI_SUCCESS)
    return log_debug(EFI_UNSUPPORTED, "Kernel image section table does not fit the image.");
  located_section compat[1] = {};
  pe_locate_sections(table, n_table, pe_compat_section_names, /*validate_base=*/0, size_of_image, compat);
  if (compat[0].memory_size == 0)
    return log_debug(EFI_UNSUPPORTED, "Kernel image has no .compat section.");
  // The kernel is a file here, not a loaded image: the records lie at the file offset.
  if (compat[0].file_offset > kernel.size() || compat[0].file_size > kernel.size() - compat[0].file_offset)
    return log_debug(EFI_UNSUPPORTED, "Kernel image .compat section lies outside the file.");
  std::span<const uint8_t> records =
      kernel.subspan(static_cast<size_t>(compat[0].file_offset), static_cast<size_t>(compat[0].file_size));

  uint32_t entry = 0;
  for (size_t at = 0; records.size() - at >= sizeof(kernel_compat_entry);) {
    kernel_compat_entry record{};
    __builtin_memcpy(&record, records.data() + at, sizeof(record));
    if (record.type == 0 || record.size == 0 || record.size > records.size() - at)
      break;
    if (record.type == KERNEL_COMPAT_TYPE_ENTRY && record.size >= sizeof(kernel_compat_entry) &&
        record.machine == IMAGE_FILE_MACHINE_AMD64) {
      entry = record.entry_point;
      break;
    }
    at += record.size;
  }
  if (entry == 0)
    return log_debug(EFI_UNSUPPORTED, "Kernel image has no x86-64 entry in its .compat section.");
  *out_entry = entry;
  return EFI_SUCCESS;
}

bool is_code_section(const pe_section_header& h) {
  return (h.Characteristics & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE)) != 0;
}

// Sections without raw data are not loaded: their memory stays as the cleared pages hold it.
bool is_loaded_section(const pe_section_header& h) {
  return h.SizeOfRawData != 0;
}

// The section's whole pages: the protocol takes nothing else. The checks of the copy put the
// section end at or below SizeOfImage (< 2^32), so the rounded end stays inside the allocation.
void section_pages(uint64_t base, const pe_section_header& h, uint64_t* out_address, uint64_t* out_size) {
  const uint64_t start = h.VirtualAddress & ~PAGE_MASK;
  const uint64_t end = (uint64_t{h.VirtualAddress} + h.VirtualSize + PAGE_MASK) & ~PAGE_MASK;
  *out_address = base + start;
  *out_size = end - start;
}

// One test of a section header before its raw data is copied, in the order they are made; all
// sums are 64-bit sums of 32-bit fields, so none wraps.
struct section_check {
  const char* fault;
  bool (*violated)(const pe_section_header& h, uint64_t size_of_image, uint64_t file_size);
};
constexpr section_check SECTION_CHECKS[] = {
    {"Invalid PE section, SizeOfRawData + VirtualAddress, overflows",
     [](const pe_section_header& h, uint64_t, uint64_t) {
       return uint64_t{h.VirtualAddress} + h.SizeOfRawData > UINT32_MAX;
     }},
    {"Section would write outside of memory",
     [](const pe_section_header& h, uint64_t size_of_image, uint64_t) {
       return uint64_t{h.VirtualAddress} + h.SizeOfRawData > size_of_image;
     }},
    {"Invalid PE section, raw data size is greater than virtual size",
     [](const pe_section_header& h, uint64_t, uint64_t) { return h.VirtualSize < h.SizeOfRawData; }},
    {"Invalid PE section, VirtualSize + VirtualAddress overflows",
     [](const pe_section_header& h, uint64_t, uint64_t) {
       return uint64_t{h.VirtualAddress} + h.VirtualSize > UINT32_MAX;
     }},
    {"Section virtual size would write outside of memory",
     [](const pe_section_header& h, uint64_t size_of_image, uint64_t) {
       return uint64_t{h.VirtualAddress} + h.VirtualSize > size_of_image;
     }},
    {"Invalid PE section, PointerToRawData + SizeOfRawData overflows",
     [](const pe_section_header& h, uint64_t, uint64_t) {
       return uint64_t{h.PointerToRawData} + h.SizeOfRawData > UINT32_MAX;
     }},
    {"Invalid PE section, raw data extends outside of file",
     [](const pe_section_header& h, uint64_t, uint64_t file_size) {
       return uint64_t{h.PointerToRawData} + h.SizeOfRawData > file_size;
     }},
};

// The kernel's pages and the code sections whose attributes were changed: the first
// n_protected loaded code sections of the table. Released when the loader returns, on every
// road out; a kernel that boots never returns and keeps them.
struct kernel_pages {
  page_range pages;
  efi_memory_attribute_protocol* memory_proto;
  const pe_section_header* section_table;
  size_t n_section_table;
  size_t n_protected;

  // Writable and execute-protected again before the pages go back: the firmware must not hand
  // out read-only memory. Attribute failures are logged and do not stop the loop.
  ~kernel_pages() {
    size_t left = n_protected;
    for (size_t i = 0; memory_proto && left > 0 && i < n_section_table; i++) {
      const pe_section_header h = pe_section_header_at(section_table, i);
      if (!is_loaded_section(h) || !is_code_section(h))
        continue;
      uint64_t address = 0, size = 0;
      section_pages(pages.addr, h, &address, &size);
      (void)memory_mark_rw_nx(memory_proto, address, size);
      left--;
    }
    BS->FreePages(pages.addr, pages.n_pages);
  }
};

// Every header and section is checked and copied before any page is made read-only: sections
// may share a page, and a page must not turn read-only while a later section is still to be
// written into it.
efi_status kernel_sections_copy(std::span<const uint8_t> kernel, const kernel_pe_info& info, kernel_pages* k) {
  auto* pages = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(k->pages.addr));
  for (size_t i = 0; i < k->n_section_table; i++) {
    const pe_section_header h = pe_section_header_at(k->section_table, i);
    if (h.PointerToRelocations != 0)
      return log_error(EFI_LOAD_ERROR,
                       "Inner kernel image contains sections with relocations, which we do not support.");
    if (!is_loaded_section(h))
      continue;
    for (const auto& check : SECTION_CHECKS)
      if (check.violated(h, info.size_in_memory, kernel.size()))
        return log_error(EFI_LOAD_ERROR, "%s", check.fault);
    // VirtualSize beyond the raw data is already zero: the pages were cleared.
    memcpy_internal(pages + h.VirtualAddress, kernel.data() + h.PointerToRawData, h.SizeOfRawData);
  }
  return EFI_SUCCESS;
}

efi_status kernel_sections_protect(kernel_pages* k) {
  if (!k->memory_proto)
    return EFI_SUCCESS;
  for (size_t i = 0; i < k->n_section_table; i++) {
    const pe_section_header h = pe_section_header_at(k->section_table, i);
    if (!is_loaded_section(h) || !is_code_section(h))
      continue;
    uint64_t address = 0, size = 0;
    section_pages(k->pages.addr, h, &address, &size);
    // Counted before the call: a half-done change is undone too.
    k->n_protected++;
    efi_status s = memory_mark_ro_x(k->memory_proto, address, size);
    if (s != EFI_SUCCESS)
      return s;
  }
  return EFI_SUCCESS;
}

}  // namespace

efi_status pe_kernel_info(std::span<const uint8_t> kernel, kernel_pe_info* out_info) {
  stub_assert(out_info);
  pe_dos_header dos{};
  pe_image_headers64 pe{};
  if (!kernel_headers_read(kernel, &dos, &pe))
    return log_debug(EFI_LOAD_ERROR, "Kernel image of %zu bytes has no PE header.", kernel.size());
  if (!verify_pe(&dos, &pe, /*allow_compatibility=*/true))
    return EFI_LOAD_ERROR;  // verify_pe said which test failed

  // PE32 and PE32+ agree on the offsets of every field read here.
  const pe_optional_header64& o = pe.OptionalHeader;
  uint64_t alignment = o.SectionAlignment;
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    log_warning(EFI_SUCCESS, "PE SectionAlignment %u is not a power of 2, falling back to page alignment.",
                o.SectionAlignment);
    alignment = EFI_PAGE_SIZE;
  }
  if (o.MajorImageVersion == 0)
    return log_debug(EFI_UNSUPPORTED, "Kernel image has MajorImageVersion 0: no PE entry.");

  kernel_pe_info info = {
      .entry_point = 0,
      .compat_entry_point = 0,
      .size_in_memory = o.SizeOfImage,
      .section_alignment = alignment,
      .size_of_headers = o.SizeOfHeaders,
  };
  if (pe.FileHeader.Machine == IMAGE_FILE_MACHINE_AMD64) {
    const uint32_t entry = o.AddressOfEntryPoint;
    if (entry == 0 || entry < o.SizeOfHeaders || entry >= o.SizeOfImage)
      return log_debug(EFI_LOAD_ERROR, "Kernel entry point 0x%x lies outside the image's code.", entry);
    info.entry_point = entry;
  } else {
    uint32_t entry = 0;
    efi_status s = compat_entry_find(kernel, o.SizeOfImage, &entry);
    if (s != EFI_SUCCESS)
      return s;
    if (entry >= o.SizeOfImage)
      return log_debug(EFI_LOAD_ERROR, "Kernel compatibility entry point 0x%x lies outside the image.", entry);
    info.compat_entry_point = entry;
  }
  *out_info = info;
  return EFI_SUCCESS;
}

uint64_t pe_kernel_size_of_image(std::span<const uint8_t> kernel) {
  pe_dos_header dos{};
  pe_image_headers64 pe{};
  if (!kernel_headers_read(kernel, &dos, &pe) || pe.Signature != PE_SIGNATURE)
    return 0;
  return pe.OptionalHeader.SizeOfImage;
}

efi_status pe_kernel_check_no_relocation(std::span<const uint8_t> kernel) {
  pe_dos_header dos{};
  pe_image_headers64 pe{};
  if (!kernel_headers_read(kernel, &dos, &pe))
    return log_error(EFI_LOAD_ERROR, "Inner kernel image has no PE header.");
  if (pe_data_directory(&pe, IMAGE_DIRECTORY_ENTRY_BASERELOC).Size != 0)
    return log_error(EFI_LOAD_ERROR, "Inner kernel image contains base relocations, which we do not support.");
  return EFI_SUCCESS;
}

bool pe_kernel_check_nx_compat(std::span<const uint8_t> kernel) {
  pe_dos_header dos{};
  pe_image_headers64 pe{};
  if (!kernel_headers_read(kernel, &dos, &pe))
    return false;
  return (pe.OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) != 0;
}

efi_status memory_mark_ro_x(efi_memory_attribute_protocol* memory_proto, uint64_t address, uint64_t size) {
  stub_assert(memory_proto);
  efi_status s = memory_proto->SetMemoryAttributes(memory_proto, address, size, EFI_MEMORY_RO);
  if (s != EFI_SUCCESS)
    return log_error(s, "Cannot make kernel image read-only: %m");
  s = memory_proto->ClearMemoryAttributes(memory_proto, address, size, EFI_MEMORY_XP);
  if (s != EFI_SUCCESS)
    return log_error(s, "Cannot make kernel image executable: %m");
  return EFI_SUCCESS;
}

efi_status memory_mark_rw_nx(efi_memory_attribute_protocol* memory_proto, uint64_t address, uint64_t size) {
  stub_assert(memory_proto);
  efi_status s = memory_proto->SetMemoryAttributes(memory_proto, address, size, EFI_MEMORY_XP);
  if (s != EFI_SUCCESS)
    return log_error(s, "Cannot make kernel image non-executable: %m");
  s = memory_proto->ClearMemoryAttributes(memory_proto, address, size, EFI_MEMORY_RO);
  if (s != EFI_SUCCESS)
    return log_error(s, "Cannot make kernel image writable: %m");
  return EFI_SUCCESS;
}

efi_status kivar_exec_own_loader(efi_handle stub_image, efi_loaded_image_protocol* loaded_image,
                                 const char16_t* cmdline, std::span<const uint8_t> kernel, iovec initrd,
                                 efi_device_path_protocol* device_path, const kernel_pe_info& info) {
  uint32_t load_options_size = 0;
  if (cmdline) {
    const size_t units = strlen16(cmdline);
    // LoadOptionsSize is 32-bit: 2 x (units + 1) must fit.
    if (units >= UINT32_MAX / sizeof(char16_t))
      return log_error(EFI_INVALID_PARAMETER, "Kernel command line of %zu units is too long: %m", units);
    load_options_size = static_cast<uint32_t>((units + 1) * sizeof(char16_t));
  }

  efi_status s = pe_kernel_check_no_relocation(kernel);
  if (s != EFI_SUCCESS)
    return s;

  efi_memory_attribute_protocol* memory_proto = nullptr;
  if (pe_kernel_check_nx_compat(kernel)) {
    if (BS->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&memory_proto)) !=
            EFI_SUCCESS ||
        !memory_proto) {
      memory_proto = nullptr;
      log_debug(EFI_NOT_FOUND, "No EFI_MEMORY_ATTRIBUTE_PROTOCOL found, skipping NX_COMPAT support.");
    }
  }

  const pe_section_header* table = nullptr;
  size_t n_table = 0;
  if (pe_section_table_from_base_internal(kernel, /*allow_compatibility=*/true, &table, &n_table, nullptr) !=
      EFI_SUCCESS)
    return log_error(EFI_LOAD_ERROR, "Cannot read sections: %m");
  // The headers go into the pages as well: the kernel may read its own headers at ImageBase.
  if (info.size_of_headers > info.size_in_memory || info.size_of_headers > kernel.size())
    return log_error(EFI_LOAD_ERROR, "Invalid PE header, SizeOfHeaders extends outside of the image or the file");

  const uint64_t n_pages = pages_for_bytes(info.size_in_memory);
  kernel_pages k = {
      .pages = xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode, static_cast<size_t>(n_pages),
                                     static_cast<size_t>(info.section_alignment), 0),
      .memory_proto = memory_proto,
      .section_table = table,
      .n_section_table = n_table,
      .n_protected = 0,
  };
  auto* pages = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(k.pages.addr));
  // Fresh pages hold whatever was there before: gaps, tails and sections without raw data (such
  // as .bss) must be zero, as a loader of the kernel's format leaves them.
  memset_internal(pages, 0, static_cast<size_t>(n_pages * EFI_PAGE_SIZE));
  memcpy_internal(pages, kernel.data(), info.size_of_headers);

  s = kernel_sections_copy(kernel, info, &k);
  if (s == EFI_SUCCESS)
    s = kernel_sections_protect(&k);
  if (s != EFI_SUCCESS)
    return s;

  const efi_loaded_image_protocol saved = *loaded_image;
  loaded_image->FilePath = device_path;
  loaded_image->ImageBase = pages;
  loaded_image->ImageSize = info.size_in_memory;
  // Never the stub's own options: they were meant for the stub, not for the kernel.
  loaded_image->LoadOptions = const_cast<char16_t*>(cmdline);
  loaded_image->LoadOptionsSize = load_options_size;

  efi_handle initrd_handle = nullptr;
  if (iovec_is_set(initrd)) {
    s = initrd_register(initrd, &initrd_handle);
    if (s != EFI_SUCCESS) {
      *loaded_image = saved;
      log_error(s, "Error registering initrd: %m");
      initrd_unregister(initrd_handle);
      return s;
    }
  }

  message_pause();
  const uint32_t entry = info.entry_point != 0 ? info.entry_point : info.compat_entry_point;
  const auto kernel_entry = reinterpret_cast<efi_image_entry_point>(pages + entry);
  // The kernel runs with the stub's handle: leaving through Exit must not skip the undoing below.
  exit_guard_arm(stub_image, loaded_image, &saved, &initrd_handle);
  s = kernel_entry(stub_image, ST);
  exit_guard_disarm();

  *loaded_image = saved;
  // A kernel that boots never comes back: whatever it says, nothing was started.
  if (!efi_status_is_error(s))
    s = EFI_LOAD_ERROR;
  log_error(s, "Error starting kernel image: %m");
  initrd_unregister(initrd_handle);
  return s;
}
