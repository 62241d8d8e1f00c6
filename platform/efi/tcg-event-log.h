#pragma once
// The firmware's TPM and confidential-computing event logs: the records of the two formats,
// the specification-identifier event that opens a crypto-agile log, and the final-events
// tables that collect the events logged after the log was handed out.

#include "platform/efi/types.h"

// Events logged after GetEventLog: {u64 version, u64 number of events, events in the 2.0 format}.
inline constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr efi_guid EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
constexpr size_t FINAL_EVENTS_COUNT_OFFSET = 8;
constexpr size_t FINAL_EVENTS_HEADER_SIZE = 16;

constexpr uint32_t EV_NO_ACTION = 0x3;

// A TCG 1.2 event: u32 PCR index, u32 event type, SHA-1 digest, u32 event size, event data.
constexpr size_t TCG_PCR_EVENT_DIGEST_OFFSET = 8;
constexpr size_t TCG_PCR_EVENT_DIGEST_SIZE = 20;
constexpr size_t TCG_PCR_EVENT_SIZE_OFFSET = 28;
constexpr size_t TCG_PCR_EVENT_HEADER_SIZE = 32;

// The specification-identifier event, in the 1.2 layout, first in a crypto-agile log. Offsets
// from the event's start: the signature opens its data, the algorithm list follows the count.
inline constexpr char TCG_SPEC_ID_SIGNATURE[16] = "Spec ID Event03";
constexpr size_t TCG_SPEC_ID_SIGNATURE_OFFSET = 32;
constexpr size_t TCG_SPEC_ID_ALGORITHM_COUNT_OFFSET = 56;
constexpr size_t TCG_SPEC_ID_ALGORITHMS_OFFSET = 60;
constexpr size_t TCG_SPEC_ID_ALGORITHM_SIZE = 4;  // u16 algorithm id, u16 digest size

// A crypto-agile event: u32 PCR index, u32 event type, u32 digest count, the digests (u16
// algorithm id, digest), u32 event size, event data.
constexpr size_t TCG_PCR_EVENT2_DIGEST_COUNT_OFFSET = 8;
constexpr size_t TCG_PCR_EVENT2_DIGESTS_OFFSET = 12;

// The copy of the firmware's event log the kernel image leaves for the kernel proper, as a
// configuration table: sizes, the log's format, then the log bytes.
inline constexpr efi_guid TPM_EVENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
struct __attribute__((packed)) tpm_event_log_table {
  uint32_t size;                       // bytes of log
  uint32_t final_events_preboot_size;  // bytes of the events already in the final-events table
  uint8_t format;                      // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
  uint8_t log[];
};
static_assert(sizeof(tpm_event_log_table) == 9);
