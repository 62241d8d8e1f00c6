/*
 * Lays out the table of clock, variable, reset and capsule services. Its header is followed by
 * function pointers in an order the firmware fixes, so a member that is moved, added or dropped
 * makes later calls reach the wrong function. The asserts at the end catch such shifts before the
 * variable calls and in the total size.
 */
#pragma once
// The runtime services table.

#include "platform/efi/types.h"

// Bits to be combined: non-volatile with both access bits is 0x1 | 0x2 | 0x4 = 0x7.
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;
constexpr uint32_t EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
constexpr uint32_t EFI_VARIABLE_APPEND_WRITE = 0x40;

// The vendor of the firmware's own variables ("SecureBoot", "SetupMode", ...).
inline constexpr efi_guid EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552;  // "RUNTSERV"

// Declared only; the table needs no more than pointers to it.
struct efi_capsule_header;

struct efi_runtime_services {
  efi_table_header Hdr;

  efi_status(EFIAPI* GetTime)(efi_time* time, efi_time_capabilities* capabilities);
  efi_status(EFIAPI* SetTime)(efi_time* time);
  efi_status(EFIAPI* GetWakeupTime)(bool* enabled, bool* pending, efi_time* time);
  efi_status(EFIAPI* SetWakeupTime)(bool enable, efi_time* time);

  efi_status(EFIAPI* SetVirtualAddressMap)(size_t memory_map_size, size_t descriptor_size, uint32_t descriptor_version,
                                           efi_memory_descriptor* virtual_map);
  efi_status(EFIAPI* ConvertPointer)(size_t debug_disposition, void** address);

  // data_size goes in as the room in data and comes back as the variable's size, also with
  // EFI_BUFFER_TOO_SMALL, so a caller can size its buffer and ask again.
  efi_status(EFIAPI* GetVariable)(const char16_t* variable_name, const efi_guid* vendor_guid, uint32_t* attributes,
                                  size_t* data_size, void* data);
  efi_status(EFIAPI* GetNextVariableName)(size_t* variable_name_size, char16_t* variable_name, efi_guid* vendor_guid);
  efi_status(EFIAPI* SetVariable)(const char16_t* variable_name, const efi_guid* vendor_guid, uint32_t attributes,
                                  size_t data_size, const void* data);

  efi_status(EFIAPI* GetNextHighMonotonicCount)(uint32_t* high_count);
  void(EFIAPI* ResetSystem)(efi_reset_type reset_type, efi_status reset_status, size_t data_size,
                            const void* reset_data);

  efi_status(EFIAPI* UpdateCapsule)(efi_capsule_header** capsule_header_array, size_t capsule_count,
                                    efi_physical_address scatter_gather_list);
  efi_status(EFIAPI* QueryCapsuleCapabilities)(efi_capsule_header** capsule_header_array, size_t capsule_count,
                                               uint64_t* maximum_capsule_size, efi_reset_type* reset_type);
  efi_status(EFIAPI* QueryVariableInfo)(uint32_t attributes, uint64_t* maximum_variable_storage_size,
                                        uint64_t* remaining_variable_storage_size, uint64_t* maximum_variable_size);
};
// 24 bytes of header plus six pointers: 24 + 48 = 72 = 0x48.
static_assert(offsetof(efi_runtime_services, GetVariable) == 0x48);
static_assert(offsetof(efi_runtime_services, SetVariable) == 0x58);
static_assert(sizeof(efi_runtime_services) == 0x88);
