/*
 * Answers the three measurement calls from fields a test sets and keeps a record of the events
 * handed in. A callback receives only the protocol pointer, so it casts that to the enclosing
 * wrapper and follows the wrapper's pointer to the object. The constructor sets this link before
 * registering the protocol. The registered interface lies inside the object, which therefore has
 * to stay alive while the handle is in use.
 */
#include "test/fake-firmware/kernel-cc-measurement.h"

fake_kernel_cc_measurement::fake_kernel_cc_measurement(fake_kernel_handles& handles) {
  wrapper_.proto.GetEventLog = get_event_log;
  wrapper_.proto.HashLogExtendEvent = hash_log_extend_event;
  wrapper_.proto.MapPcrToMrIndex = map_pcr_to_mr_index;
  wrapper_.fake = this;
  handle = handles.add(EFI_CC_MEASUREMENT_PROTOCOL_GUID, &wrapper_.proto);
}

efi_status EFIAPI fake_kernel_cc_measurement::get_event_log(efi_cc_measurement_protocol* self, uint32_t format,
                                                            efi_physical_address* location,
                                                            efi_physical_address* last_entry, bool* truncated) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_kernel_cc_measurement& f = *reinterpret_cast<wrapper*>(self)->fake;
  if (format != EFI_CC_EVENT_LOG_FORMAT_TCG_2)
    return EFI_INVALID_PARAMETER;
  // A set failure leaves the three outputs untouched.
  if (f.log.status != EFI_SUCCESS)
    return f.log.status;
  *location = f.log.location;
  *last_entry = f.log.last_entry;
  *truncated = f.log.truncated;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_kernel_cc_measurement::hash_log_extend_event(efi_cc_measurement_protocol* self, uint64_t flags,
                                                                    efi_physical_address data, uint64_t length,
                                                                    efi_cc_event* event) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_kernel_cc_measurement& f = *reinterpret_cast<wrapper*>(self)->fake;
  if (!event)
    return EFI_INVALID_PARAMETER;
  // Recorded before the status is returned, so an event still shows up in measurements when
  // hash_status is an error.
  f.measurements.push_back(fake_record_measurement(flags, data, length, event));
  return f.hash_status;
}

efi_status EFIAPI fake_kernel_cc_measurement::map_pcr_to_mr_index(efi_cc_measurement_protocol* self, uint32_t pcr,
                                                                  uint32_t* mr) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_kernel_cc_measurement& f = *reinterpret_cast<wrapper*>(self)->fake;
  if (f.map_status != EFI_SUCCESS)
    return f.map_status;
  // With the default map, PCR 9 gives register 3, while PCR 8 is refused and *mr stays as it was.
  auto found = f.register_of_pcr.find(pcr);
  if (found == f.register_of_pcr.end())
    return EFI_INVALID_PARAMETER;
  *mr = found->second;
  return EFI_SUCCESS;
}
