/*
 * Answers the confidential-computing measurement protocol from settings a test can change, and
 * keeps what each caller passed in. Every service finds its object by casting the protocol
 * pointer, which the constructor's assertion on the member offset makes valid. Measuring events
 * and returning the event log are handed on to shared helpers, while capabilities and the register
 * mapping are worked out here.
 */
#include "test/fake-firmware/cc-measurement.h"

#include <cstring>

namespace {

efi_status EFIAPI fake_cc_get_capability(efi_cc_measurement_protocol* self, efi_cc_boot_service_capability* caps) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* cc = reinterpret_cast<fake_cc_measurement*>(self);
  cc->capability_calls++;
  if (!caps)
    return EFI_INVALID_PARAMETER;
  // The caller's Size says how much of its structure may be touched, read or written.
  size_t n = caps->Size < sizeof(efi_cc_boot_service_capability) ? caps->Size : sizeof(efi_cc_boot_service_capability);
  // Cleared first, so bytes beyond the caller's Size read as zero and not as leftovers of an
  // earlier call. At least one byte is copied, even for a Size of 0.
  cc->capability_in = {};
  std::memcpy(&cc->capability_in, caps, n ? n : 1);
  if (cc->capability_status != EFI_SUCCESS)
    return cc->capability_status;

  efi_cc_boot_service_capability full{};
  full.Size = sizeof(full);
  full.StructureVersion = {1, 0};
  full.ProtocolVersion = {1, 0};
  full.HashAlgorithmBitmap = 0x4;  // SHA-384, the TDX register hash
  full.SupportedEventLogs = cc->supported_event_logs;
  full.CcType = cc->cc_type;
  // A caller with a smaller structure gets only the front part. Passing Size 8 fills 8 bytes, and
  // the next line changes the copied full size back to 8.
  std::memcpy(caps, &full, n);
  caps->Size = static_cast<uint8_t>(n);
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_cc_map_pcr_to_mr_index(efi_cc_measurement_protocol* self, uint32_t pcr, uint32_t* mr_index) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* cc = reinterpret_cast<fake_cc_measurement*>(self);
  cc->mapped_pcrs.push_back(pcr);
  // This has to come before the mapping, which writes through the pointer without checking it. The
  // register number is already recorded, so refused calls are visible too.
  if (!mr_index)
    return EFI_INVALID_PARAMETER;
  if (cc->map_status != EFI_SUCCESS)
    return cc->map_status;
  return fake_cc_measurement::tdx_map_pcr(pcr, mr_index) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

efi_status EFIAPI fake_cc_hash_log_extend_event(efi_cc_measurement_protocol* self, uint64_t flags,
                                                efi_physical_address data, uint64_t data_len, efi_cc_event* event) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* cc = reinterpret_cast<fake_cc_measurement*>(self);
  return cc->log.record(flags, data, data_len, event, FAKE_CC_MR_COUNT - 1);
}

efi_status EFIAPI fake_cc_get_event_log(efi_cc_measurement_protocol* self, uint32_t format,
                                        efi_physical_address* location, efi_physical_address* last_entry,
                                        bool* truncated) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* cc = reinterpret_cast<fake_cc_measurement*>(self);
  if (format != EFI_CC_EVENT_LOG_FORMAT_TCG_2)
    return EFI_INVALID_PARAMETER;
  return fake_answer_event_log(cc->event_log, location, last_entry, truncated);
}

}  // namespace

fake_cc_measurement::fake_cc_measurement() {
  static_assert(offsetof(fake_cc_measurement, proto) == 0);
  proto.GetCapability = fake_cc_get_capability;
  proto.GetEventLog = fake_cc_get_event_log;
  proto.HashLogExtendEvent = fake_cc_hash_log_extend_event;
  proto.MapPcrToMrIndex = fake_cc_map_pcr_to_mr_index;
}

void fake_cc_measurement::install(fake_handles& handles) {
  handles.add(this, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &proto);
}

// Maps a PCR to its TDX measurement register index, so PCR 7 gives 1 and PCR 9 gives 3. From 16 up
// there is no mapping: the result is false and the output is left untouched.
bool fake_cc_measurement::tdx_map_pcr(uint32_t pcr, uint32_t* out_mr_index) {
  if (pcr == 0)
    *out_mr_index = 0;
  else if (pcr == 1 || pcr == 7)
    *out_mr_index = 1;
  else if (pcr >= 2 && pcr <= 6)
    *out_mr_index = 2;
  else if (pcr >= 8 && pcr <= 15)
    *out_mr_index = 3;
  else
    return false;
  return true;
}
