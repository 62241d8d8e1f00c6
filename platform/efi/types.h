/*
 * Defines the scalar names, identifiers, records and enumerations the other firmware headers build
 * on, with the calling convention their function pointers carry. Sizes matter because firmware and
 * this code share these records in memory, and the asserts stop the build if a checked one drifts.
 */
#pragma once
// Basic firmware types shared by every table and protocol definition.

#include <cstddef>
#include <cstdint>

// Every function the firmware calls, or that we call through a firmware table, uses the
// Microsoft x64 convention; our own code and the host build use System V.
#define EFIAPI __attribute__((ms_abi))

using efi_status = uint64_t;
using efi_handle = void*;
using efi_event = void*;
using efi_tpl = uint64_t;
using efi_physical_address = uint64_t;
using efi_virtual_address = uint64_t;

struct efi_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(efi_guid) == 16);

// Comparing field by field keeps this usable in constant expressions, where memcmp is not.
constexpr bool efi_guid_equal(const efi_guid& a, const efi_guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3)
    return false;
  for (size_t i = 0; i < 8; i++)
    if (a.data4[i] != b.data4[i])
      return false;
  return true;
}

struct efi_table_header {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(efi_table_header) == 24);

// Values follow from the order, starting at 0: EfiConventionalMemory is 7, and EfiMaxMemoryType, a
// bound and not a type, is 16.
enum efi_memory_type : uint32_t {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType,
};

enum efi_allocate_type : uint32_t {
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType,
};

// Four bytes of padding follow Type. Walk a memory map by the descriptor size the firmware
// reports, which may exceed the 40 bytes here.
struct efi_memory_descriptor {
  uint32_t Type;
  efi_physical_address PhysicalStart;
  efi_virtual_address VirtualStart;
  uint64_t NumberOfPages;
  uint64_t Attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40);

enum efi_interface_type : uint32_t { EFI_NATIVE_INTERFACE };

enum efi_locate_search_type : uint32_t { AllHandles, ByRegisterNotify, ByProtocol };

enum efi_timer_delay : uint32_t { TimerCancel, TimerPeriodic, TimerRelative };

enum efi_reset_type : uint32_t { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

struct efi_time {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  uint8_t Pad1;
  uint32_t Nanosecond;
  int16_t TimeZone;
  uint8_t Daylight;
  uint8_t Pad2;
};
static_assert(sizeof(efi_time) == 16);

struct efi_time_capabilities {
  uint32_t Resolution;
  uint32_t Accuracy;
  uint8_t SetsToZero;
};

constexpr size_t EFI_PAGE_SIZE = 4096;
// The shift matching EFI_PAGE_SIZE, 1 << 12 = 4096: 5000 bytes need (5000 + 4095) >> 12 = 2 pages.
constexpr unsigned EFI_PAGE_SHIFT = 12;
