/*
 * Lays out the root table from which the console, boot services, runtime services and
 * configuration tables are reached.
 */
#pragma once
// The system table the firmware hands to every image's entry point.

#include "platform/efi/boot-services.h"
#include "platform/efi/protocol/simple-text-input.h"
#include "platform/efi/protocol/simple-text-output.h"
#include "platform/efi/runtime-services.h"
#include "platform/efi/types.h"

struct efi_configuration_table {
  efi_guid VendorGuid;
  void* VendorTable;
};
static_assert(sizeof(efi_configuration_table) == 24);

constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"

struct efi_system_table {
  efi_table_header Hdr;
  char16_t* FirmwareVendor;
  uint32_t FirmwareRevision;
  efi_handle ConsoleInHandle;
  efi_simple_text_input_protocol* ConIn;
  efi_handle ConsoleOutHandle;
  efi_simple_text_output_protocol* ConOut;
  efi_handle StandardErrorHandle;
  efi_simple_text_output_protocol* StdErr;
  efi_runtime_services* RuntimeServices;
  efi_boot_services* BootServices;
  // The length of the ConfigurationTable array; a search compares each entry's VendorGuid, up to
  // this count, to find its VendorTable.
  size_t NumberOfTableEntries;
  efi_configuration_table* ConfigurationTable;
};
static_assert(offsetof(efi_system_table, FirmwareRevision) == 0x20);
// FirmwareRevision is 4 bytes, and 4 of padding align the next handle to 0x28; three pointers
// later ConOut is at 0x40.
static_assert(offsetof(efi_system_table, ConOut) == 0x40);
static_assert(offsetof(efi_system_table, BootServices) == 0x60);
static_assert(offsetof(efi_system_table, ConfigurationTable) == 0x70);
static_assert(sizeof(efi_system_table) == 0x78);
