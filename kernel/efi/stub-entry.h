#pragma once
// The EFI side's entries and main sequence: from the firmware or a loader to the jump into the
// kernel proper.

#include <cstdint>

#include "platform/boot-params.h"
#include "platform/efi/system-table.h"

extern "C" {
// The PE entry (firmware convention) and the 64-bit handover entry (System V: handle, table,
// page), in entry.S; the handover entry clears the zero-initialised data first.
efi_status EFIAPI kernel_pe_entry(efi_handle image, efi_system_table* table);
void kernel_handover_entry(efi_handle image, efi_system_table* table, boot_param_page* page);

// The main sequence: fills a boot parameter page (a fresh one when page is null: the PE road),
// places, unpacks and relocates the kernel proper, leaves boot services and enters it. It never
// returns: it jumps into the kernel proper, leaves the image through the firmware's Exit, or,
// once boot services are gone, halts.
[[noreturn]] void efi_stub_entry(efi_handle image, efi_system_table* table, boot_param_page* page);
}

// The firmware's Exit of the image with the status (folded to 32 bits on 32-bit firmware); a
// halt should it come back.
[[noreturn]] void leave_image(efi_handle image, efi_status status);

// The error callback of the extraction: logs "Decompression failed: %s" as a warning.
void report_decompress_failure(const char* message);

// The first of "mem=", "memmap=", "hugepages=" (tried in that order, each only at its first
// occurrence) that stands at the start of the line or right after a blank, or null. A null
// line has none. The result points at the option's name, not into the line.
const char* find_memory_option(const char* cmdline);

// True when the firmware's vendor string is exactly expected: compared unit by unit, never
// past the NUL of either.
bool firmware_vendor_is(const char16_t* expected);
