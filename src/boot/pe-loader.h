#pragma once
// The stub's own PE loader: the kernel's PE header inspection, which also tells whether the
// kernel has a PE entry at all, and the launch that copies the kernel into pages of its own and
// calls its entry with the stub's loaded image turned into a description of the kernel.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/efi/device-path.h"
#include "platform/efi/protocol/memory-attribute.h"
#include "platform/efi/status.h"
#include "src/boot/iovec.h"

struct efi_loaded_image_protocol;

// What pe_kernel_info learned about a kernel that can be entered as a PE image. Exactly one of
// the two entries is non-zero: the native one, or the one of the ".compat" table.
struct kernel_pe_info {
  uint32_t entry_point;
  uint32_t compat_entry_point;
  uint64_t size_in_memory;     // SizeOfImage
  uint64_t section_alignment;  // a power of two
  uint32_t size_of_headers;    // SizeOfHeaders: the bytes of headers the loader copies too
};

// Inspects the headers of the kernel file (the bytes of ".kivar"). EFI_SUCCESS: the kernel can
// be entered as a PE image and *out_info says how. EFI_UNSUPPORTED: it has no usable PE entry
// (MajorImageVersion 0, or the compatibility machine without a ".compat" entry for x86-64).
// EFI_LOAD_ERROR: not a usable kernel. *out_info is written only on success.
efi_status pe_kernel_info(std::span<const uint8_t> kernel, kernel_pe_info* out_info);

// SizeOfImage of a kernel file with DOS and PE headers, 0 for one without: the memory a kernel
// entered at its handover entry expects to own beyond the file bytes.
uint64_t pe_kernel_size_of_image(std::span<const uint8_t> kernel);

// EFI_LOAD_ERROR, logged, when the kernel has a base relocation table (or its headers do not
// fit the buffer); the loader places it at an address of its own choosing and relocates nothing.
efi_status pe_kernel_check_no_relocation(std::span<const uint8_t> kernel);

// Whether the kernel declares NX_COMPAT: it copes with code that is read-only and data that is
// not executable. False when the headers do not fit the buffer.
bool pe_kernel_check_nx_compat(std::span<const uint8_t> kernel);

// Read-only and executable, or writable and execute-protected again. address and size must be
// page multiples (the protocol refuses anything else). Logs and returns the protocol's status.
efi_status memory_mark_ro_x(efi_memory_attribute_protocol* memory_proto, uint64_t address, uint64_t size);
efi_status memory_mark_rw_nx(efi_memory_attribute_protocol* memory_proto, uint64_t address, uint64_t size);

// Copies the kernel described by info into fresh pages, describes it in loaded_image (the
// stub's own, on stub_image) with device_path and cmdline as its load options, registers the
// initrd ({null, 0}: none) and calls the entry. Returns only when the kernel could not be started
// or returned; every change is undone by then and every failure logged. A kernel that returns is
// a failure: its status, or EFI_LOAD_ERROR when it returned one that is not an error.
efi_status kivar_exec_own_loader(efi_handle stub_image, efi_loaded_image_protocol* loaded_image,
                                 const char16_t* cmdline, std::span<const uint8_t> kernel, iovec initrd,
                                 efi_device_path_protocol* device_path, const kernel_pe_info& info);
