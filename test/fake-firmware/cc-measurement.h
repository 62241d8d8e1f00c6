#pragma once
// A recording confidential-computing measurement protocol: PCRs map to registers as in a TDX
// guest, every event record is kept as it was handed over, and GetEventLog answers as set.

#include <cstdint>
#include <vector>

#include "platform/efi/protocol/cc-measurement.h"
#include "test/fake-firmware/handles.h"
#include "test/fake-firmware/tcg2.h"

// Register indices of a TDX guest: MRTD, then RTMR0 to RTMR3.
constexpr uint32_t FAKE_CC_MR_COUNT = 5;

struct fake_cc_measurement {
  efi_cc_measurement_protocol proto{};  // first: the protocol pointer is the wrapper's address

  // GetCapability fills no further than the caller's Size.
  efi_status capability_status = EFI_SUCCESS;
  uint32_t supported_event_logs = EFI_CC_EVENT_LOG_FORMAT_TCG_2;
  efi_cc_type cc_type{EFI_CC_TYPE_TDX, 0};
  efi_cc_boot_service_capability capability_in{};  // what the last caller passed in
  size_t capability_calls = 0;

  // MapPcrToMrIndex: the TDX mapping below unless map_status injects a failure.
  efi_status map_status = EFI_SUCCESS;
  std::vector<uint32_t> mapped_pcrs;  // the PCR of every call

  fake_event_recorder log;
  // GetEventLog of the crypto-agile log, the only format it keeps.
  fake_event_log_answer event_log;

  fake_cc_measurement();
  fake_cc_measurement(const fake_cc_measurement&) = delete;
  fake_cc_measurement& operator=(const fake_cc_measurement&) = delete;

  // Registers the protocol on its own handle.
  void install(fake_handles& handles);
  // The same on the handle database installed in fw.
  void install(fake_firmware& fw) { install(fw.handle_database()); }

  // PCR 0 to MRTD (0), 1 and 7 to RTMR0 (1), 2-6 to RTMR1 (2), 8-15 to RTMR2 (3); false for
  // the PCRs a TDX guest does not map.
  static bool tdx_map_pcr(uint32_t pcr, uint32_t* out_mr_index);
};
