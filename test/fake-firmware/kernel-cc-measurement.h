#pragma once
// A recording confidential-computing measurement protocol: PCRs map to registers as the test
// says, events are recorded as by the TCG2 piece, and GetEventLog answers as set.

#include <cstdint>
#include <map>
#include <vector>

#include "platform/efi/protocol/cc-measurement.h"
#include "platform/efi/status.h"
#include "test/fake-firmware/handles.h"
#include "test/fake-firmware/kernel-tcg2.h"

struct fake_kernel_cc_measurement {
  explicit fake_kernel_cc_measurement(fake_kernel_handles& handles);

  std::map<uint32_t, uint32_t> register_of_pcr{{9, 3}};  // a PCR without an entry fails to map
  efi_status map_status = EFI_SUCCESS;
  std::vector<fake_kernel_measurement> measurements;
  efi_status hash_status = EFI_SUCCESS;
  fake_event_log_answer log;  // the crypto-agile log, the only format it keeps
  efi_handle handle = nullptr;

 private:
  struct wrapper {
    efi_cc_measurement_protocol proto;  // first: the protocol pointer is the wrapper's address
    fake_kernel_cc_measurement* fake;
  };
  wrapper wrapper_{};
  static efi_status EFIAPI get_event_log(efi_cc_measurement_protocol* self, uint32_t format,
                                         efi_physical_address* location, efi_physical_address* last_entry,
                                         bool* truncated);
  static efi_status EFIAPI hash_log_extend_event(efi_cc_measurement_protocol* self, uint64_t flags,
                                                 efi_physical_address data, uint64_t length, efi_cc_event* event);
  static efi_status EFIAPI map_pcr_to_mr_index(efi_cc_measurement_protocol* self, uint32_t pcr, uint32_t* mr);
};
