#pragma once
// The TCG2 protocol of a TPM 2.0: capability query, event log and measurement into PCRs, and
// the event records it takes.

#include "platform/efi/types.h"

inline constexpr efi_guid EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};

struct efi_tcg2_version {
  uint8_t Major;
  uint8_t Minor;
};
static_assert(sizeof(efi_tcg2_version) == 2);

// HashAlgorithmBitmap and the PCR bank bitmaps.
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x1;
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x2;
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SHA384 = 0x4;
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SHA512 = 0x8;
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SM3_256 = 0x10;

// Event log formats (GetEventLog, SupportedEventLogs).
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

// Naturally aligned, not packed: the firmware fills the first Size bytes, and older firmware
// fills fewer fields than this layout has.
struct efi_tcg2_boot_service_capability {
  uint8_t Size;
  efi_tcg2_version StructureVersion;
  efi_tcg2_version ProtocolVersion;
  uint32_t HashAlgorithmBitmap;
  uint32_t SupportedEventLogs;
  uint8_t TPMPresentFlag;
  uint16_t MaxCommandSize;
  uint16_t MaxResponseSize;
  uint32_t ManufacturerID;
  uint32_t NumberOfPCRBanks;
  uint32_t ActivePcrBanks;
};
static_assert(offsetof(efi_tcg2_boot_service_capability, StructureVersion) == 1);
static_assert(offsetof(efi_tcg2_boot_service_capability, ProtocolVersion) == 3);
static_assert(offsetof(efi_tcg2_boot_service_capability, HashAlgorithmBitmap) == 8);
static_assert(offsetof(efi_tcg2_boot_service_capability, SupportedEventLogs) == 12);
static_assert(offsetof(efi_tcg2_boot_service_capability, TPMPresentFlag) == 16);
static_assert(offsetof(efi_tcg2_boot_service_capability, MaxCommandSize) == 18);
static_assert(offsetof(efi_tcg2_boot_service_capability, MaxResponseSize) == 20);
static_assert(offsetof(efi_tcg2_boot_service_capability, ManufacturerID) == 24);
static_assert(offsetof(efi_tcg2_boot_service_capability, NumberOfPCRBanks) == 28);
static_assert(offsetof(efi_tcg2_boot_service_capability, ActivePcrBanks) == 32);
static_assert(sizeof(efi_tcg2_boot_service_capability) == 36);

// HashLogExtendEvent flags.
constexpr uint64_t EFI_TCG2_EXTEND_ONLY = 0x1;
constexpr uint64_t EFI_TCG2_PE_COFF_IMAGE = 0x10;

constexpr uint16_t EFI_TCG2_EVENT_HEADER_VERSION = 1;

// TCG PC client event types the stub logs.
constexpr uint32_t EV_EVENT_TAG = 0x6;
constexpr uint32_t EV_IPL = 0xd;

// The event records are packed: the event data starts right after the 18-byte head.
struct __attribute__((packed)) efi_tcg2_event_header {
  uint32_t HeaderSize;  // of this header alone
  uint16_t HeaderVersion;
  uint32_t PCRIndex;
  uint32_t EventType;
};
static_assert(sizeof(efi_tcg2_event_header) == 14);

// Followed by the event data; Size covers the whole record.
struct __attribute__((packed)) efi_tcg2_event {
  uint32_t Size;
  efi_tcg2_event_header Header;
};
static_assert(offsetof(efi_tcg2_event, Header) == 4);
static_assert(offsetof(efi_tcg2_event, Header.PCRIndex) == 10);
static_assert(offsetof(efi_tcg2_event, Header.EventType) == 14);
static_assert(sizeof(efi_tcg2_event) == 18);

// The event data of an EV_EVENT_TAG event; followed by taggedEventDataSize bytes.
struct __attribute__((packed)) tcg_pc_client_tagged_event {
  uint32_t taggedEventID;
  uint32_t taggedEventDataSize;
};
static_assert(sizeof(tcg_pc_client_tagged_event) == 8);

struct efi_tcg2_protocol {
  efi_status(EFIAPI* GetCapability)(efi_tcg2_protocol* self, efi_tcg2_boot_service_capability* protocol_capability);
  efi_status(EFIAPI* GetEventLog)(efi_tcg2_protocol* self, uint32_t event_log_format,
                                  efi_physical_address* event_log_location, efi_physical_address* event_log_last_entry,
                                  bool* event_log_truncated);
  efi_status(EFIAPI* HashLogExtendEvent)(efi_tcg2_protocol* self, uint64_t flags, efi_physical_address data_to_hash,
                                         uint64_t data_to_hash_len, efi_tcg2_event* efi_tcg_event);
  efi_status(EFIAPI* SubmitCommand)(efi_tcg2_protocol* self, uint32_t input_parameter_block_size,
                                    uint8_t* input_parameter_block, uint32_t output_parameter_block_size,
                                    uint8_t* output_parameter_block);
  efi_status(EFIAPI* GetActivePcrBanks)(efi_tcg2_protocol* self, uint32_t* active_pcr_banks);
  efi_status(EFIAPI* SetActivePcrBanks)(efi_tcg2_protocol* self, uint32_t active_pcr_banks);
  efi_status(EFIAPI* GetResultOfSetActivePcrBanks)(efi_tcg2_protocol* self, uint32_t* operation_present,
                                                   uint32_t* response);
};
static_assert(offsetof(efi_tcg2_protocol, GetCapability) == 0x00);
static_assert(offsetof(efi_tcg2_protocol, GetEventLog) == 0x08);
static_assert(offsetof(efi_tcg2_protocol, HashLogExtendEvent) == 0x10);
static_assert(offsetof(efi_tcg2_protocol, SubmitCommand) == 0x18);
static_assert(offsetof(efi_tcg2_protocol, GetActivePcrBanks) == 0x20);
static_assert(offsetof(efi_tcg2_protocol, SetActivePcrBanks) == 0x28);
static_assert(offsetof(efi_tcg2_protocol, GetResultOfSetActivePcrBanks) == 0x30);
static_assert(sizeof(efi_tcg2_protocol) == 0x38);
