#pragma once
// A recording TCG2 protocol: keeps every event record exactly as it was handed over, extends a
// SHA-256 PCR bank, and answers capability and event-log queries as a test configures them. The
// event recorder and the event-log answer are shared with the CC measurement fake.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/efi/protocol/tcg2.h"
#include "test/fake-firmware/handles.h"

using sha256_digest = std::array<uint8_t, 32>;

// One accepted HashLogExtendEvent call.
struct fake_measurement {
  uint32_t register_index;  // PCRIndex, or MrIndex on the CC protocol, as the record says
  uint64_t flags;
  std::vector<uint8_t> record;  // the record's Size bytes, as given
  std::vector<uint8_t> data;    // the bytes the firmware hashed
  sha256_digest data_digest;
};

// The events both measurement fakes keep, and their HashLogExtendEvent failure plan.
struct fake_event_recorder {
  std::vector<fake_measurement> events;  // accepted calls, in order
  size_t extend_calls = 0;               // every call, failed ones included

  // After `after` more calls, the next `count` calls fail with status (all later ones by default).
  void fail_extend(efi_status status, size_t after = 0, size_t count = SIZE_MAX) {
    fail_status_ = status;
    fail_countdown_ = static_cast<int64_t>(after);
    failures_left_ = count;
  }

  // Checks one call as firmware does (null record, a data range that is null or wraps, a head
  // that is not the 14-byte version 1 header, a Size shorter than the head, a register above
  // max_index), then applies the failure plan, then records.
  efi_status record(uint64_t flags, efi_physical_address data, uint64_t data_len, const void* event,
                    uint32_t max_index);

 private:
  efi_status fail_status_ = EFI_SUCCESS;
  int64_t fail_countdown_ = -1;
  size_t failures_left_ = 0;
};

// What GetEventLog answers for one log format.
struct fake_event_log_answer {
  efi_status status = EFI_INVALID_PARAMETER;  // a format the firmware does not keep
  uint64_t location = 0;
  uint64_t last_entry = 0;
  bool truncated = false;
};
// GetEventLog's answer as both measurement fakes give it, for a format they keep.
efi_status fake_answer_event_log(const fake_event_log_answer& answer, efi_physical_address* location,
                                 efi_physical_address* last_entry, bool* truncated);

struct fake_tcg2 {
  efi_tcg2_protocol proto{};  // first: the protocol pointer is the wrapper's address

  // GetCapability: fills the fields below, no further than the caller's Size, and then reports
  // capability_size as Size (which may claim less than was written, as old firmware does).
  efi_status capability_status = EFI_SUCCESS;
  uint8_t capability_size = sizeof(efi_tcg2_boot_service_capability);
  bool tpm_present = true;
  efi_tcg2_version protocol_version{1, 1};
  uint32_t active_pcr_banks = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  efi_tcg2_boot_service_capability capability_in{};  // what the last caller passed in
  size_t capability_calls = 0;

  // GetActivePcrBanks.
  efi_status active_pcr_banks_status = EFI_SUCCESS;

  fake_event_recorder log;
  // GetEventLog, indexed by format: 1 TCG 1.2, 2 crypto-agile; any other format is refused.
  fake_event_log_answer event_logs[3];
  std::vector<uint32_t> formats_asked;  // the format of every GetEventLog call
  // The SHA-256 bank: PCRs 17-22 start at all ones as on a PC client TPM, the rest at zero.
  std::array<sha256_digest, 24> pcrs{};

  fake_tcg2();
  fake_tcg2(const fake_tcg2&) = delete;
  fake_tcg2& operator=(const fake_tcg2&) = delete;

  // Registers the protocol on its own handle.
  void install(fake_handles& handles);
  // The same on the handle database installed in fw.
  void install(fake_firmware& fw) { install(fw.handle_database()); }

  // new = SHA-256(old || digest), the TPM's extend.
  static sha256_digest extend(const sha256_digest& old, const sha256_digest& digest);
};
