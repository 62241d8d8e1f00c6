#pragma once
// A recording TCG2 protocol: every HashLogExtendEvent with the hashed bytes and the event
// record, and GetEventLog answers set per log format.

#include <cstdint>
#include <vector>

#include "platform/efi/protocol/tcg2.h"
#include "platform/efi/status.h"
#include "test/fake-firmware/handles.h"

// What GetEventLog answers for one format.
struct fake_event_log_answer {
  efi_status status = EFI_INVALID_PARAMETER;  // a format the firmware does not keep
  uint64_t location = 0;
  uint64_t last_entry = 0;
  bool truncated = false;
};

// One HashLogExtendEvent call.
struct fake_kernel_measurement {
  uint64_t flags;
  std::vector<uint8_t> data;   // the bytes at the address, as many as the length says
  std::vector<uint8_t> event;  // the record, as many bytes as its Size says
};

struct fake_kernel_tcg2 {
  explicit fake_kernel_tcg2(fake_kernel_handles& handles);

  std::vector<fake_kernel_measurement> measurements;
  efi_status hash_status = EFI_SUCCESS;  // answered (after recording) when set
  fake_event_log_answer logs[3];         // indexed by format: 1 TCG 1.2, 2 crypto-agile
  std::vector<uint32_t> formats_asked;
  efi_handle handle = nullptr;

 private:
  struct wrapper {
    efi_tcg2_protocol proto;  // first: the protocol pointer is the wrapper's address
    fake_kernel_tcg2* fake;
  };
  wrapper wrapper_{};
  static efi_status EFIAPI get_event_log(efi_tcg2_protocol* self, uint32_t format, efi_physical_address* location,
                                         efi_physical_address* last_entry, bool* truncated);
  static efi_status EFIAPI hash_log_extend_event(efi_tcg2_protocol* self, uint64_t flags, efi_physical_address data,
                                                 uint64_t length, efi_tcg2_event* event);
};

// The record and data bytes of a call, as the fakes keep them.
fake_kernel_measurement fake_record_measurement(uint64_t flags, uint64_t data, uint64_t length, const void* event);
