#pragma once
// The confidential-computing measurement protocol of a confidential VM: PCR numbers map to the
// guest's measurement registers, and events go to a log in the TCG2 format.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};

struct efi_cc_version {
  uint8_t Major;
  uint8_t Minor;
};
static_assert(sizeof(efi_cc_version) == 2);

struct efi_cc_type {
  uint8_t Type;
  uint8_t SubType;
};
static_assert(sizeof(efi_cc_type) == 2);

constexpr uint8_t EFI_CC_TYPE_NONE = 0;
constexpr uint8_t EFI_CC_TYPE_SEV = 1;
constexpr uint8_t EFI_CC_TYPE_TDX = 2;

// SupportedEventLogs and GetEventLog.
constexpr uint32_t EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;

struct efi_cc_boot_service_capability {
  uint8_t Size;
  efi_cc_version StructureVersion;
  efi_cc_version ProtocolVersion;
  uint32_t HashAlgorithmBitmap;
  uint32_t SupportedEventLogs;
  efi_cc_type CcType;
};
static_assert(offsetof(efi_cc_boot_service_capability, StructureVersion) == 1);
static_assert(offsetof(efi_cc_boot_service_capability, ProtocolVersion) == 3);
static_assert(offsetof(efi_cc_boot_service_capability, HashAlgorithmBitmap) == 8);
static_assert(offsetof(efi_cc_boot_service_capability, SupportedEventLogs) == 12);
static_assert(offsetof(efi_cc_boot_service_capability, CcType) == 16);
static_assert(sizeof(efi_cc_boot_service_capability) == 20);

// HashLogExtendEvent flags.
constexpr uint64_t EFI_CC_FLAG_EXTEND_ONLY = 0x1;
constexpr uint64_t EFI_CC_FLAG_PE_COFF_IMAGE = 0x10;

constexpr uint16_t EFI_CC_EVENT_HEADER_VERSION = 1;

// The same packed layout as the TCG2 event record, with a register index in place of the PCR.
struct __attribute__((packed)) efi_cc_event_header {
  uint32_t HeaderSize;
  uint16_t HeaderVersion;
  uint32_t MrIndex;
  uint32_t EventType;
};
static_assert(sizeof(efi_cc_event_header) == 14);

// Followed by the event data; Size covers the whole record.
struct __attribute__((packed)) efi_cc_event {
  uint32_t Size;
  efi_cc_event_header Header;
};
static_assert(offsetof(efi_cc_event, Header.MrIndex) == 10);
static_assert(offsetof(efi_cc_event, Header.EventType) == 14);
static_assert(sizeof(efi_cc_event) == 18);

struct efi_cc_measurement_protocol {
  efi_status(EFIAPI* GetCapability)(efi_cc_measurement_protocol* self, efi_cc_boot_service_capability* capability);
  efi_status(EFIAPI* GetEventLog)(efi_cc_measurement_protocol* self, uint32_t event_log_format,
                                  efi_physical_address* event_log_location, efi_physical_address* event_log_last_entry,
                                  bool* event_log_truncated);
  efi_status(EFIAPI* HashLogExtendEvent)(efi_cc_measurement_protocol* self, uint64_t flags,
                                         efi_physical_address data_to_hash, uint64_t data_to_hash_len,
                                         efi_cc_event* cc_event);
  efi_status(EFIAPI* MapPcrToMrIndex)(efi_cc_measurement_protocol* self, uint32_t pcr_index, uint32_t* mr_index);
};
static_assert(offsetof(efi_cc_measurement_protocol, GetCapability) == 0x00);
static_assert(offsetof(efi_cc_measurement_protocol, GetEventLog) == 0x08);
static_assert(offsetof(efi_cc_measurement_protocol, HashLogExtendEvent) == 0x10);
static_assert(offsetof(efi_cc_measurement_protocol, MapPcrToMrIndex) == 0x18);
static_assert(sizeof(efi_cc_measurement_protocol) == 0x20);
