/*
 * Keeps a copy of what measurement calls pass in and answers event-log queries from a per-format
 * table. Both callbacks find their fake through the wrapper around the published protocol. The
 * logs and hash_status fields hold the answers, while measurements and formats_asked collect the
 * requests.
 */
#include "test/fake-firmware/kernel-tcg2.h"

#include <cstring>

// Both parts are copied, so the result stays valid after the caller reuses its buffers. A zero
// data address gives empty data whatever the length.
fake_kernel_measurement fake_record_measurement(uint64_t flags, uint64_t data, uint64_t length, const void* event) {
  fake_kernel_measurement m{flags, {}, {}};
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  if (bytes)
    m.data.assign(bytes, bytes + length);
  const auto* record = static_cast<const uint8_t*>(event);
  // The record opens with its own 32-bit size, which counts those four bytes too: a size of 20
  // copies 20 bytes from the start of the record.
  uint32_t size = 0;
  std::memcpy(&size, record, sizeof(size));
  m.event.assign(record, record + size);
  return m;
}

fake_kernel_tcg2::fake_kernel_tcg2(fake_kernel_handles& handles) {
  wrapper_.proto.GetEventLog = get_event_log;
  wrapper_.proto.HashLogExtendEvent = hash_log_extend_event;
  wrapper_.fake = this;
  handle = handles.add(EFI_TCG2_PROTOCOL_GUID, &wrapper_.proto);
}

efi_status EFIAPI fake_kernel_tcg2::get_event_log(efi_tcg2_protocol* self, uint32_t format,
                                                  efi_physical_address* location, efi_physical_address* last_entry,
                                                  bool* truncated) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_kernel_tcg2& f = *reinterpret_cast<wrapper*>(self)->fake;
  f.formats_asked.push_back(format);
  // This check also bounds the index into logs: only 1 and 2 get past it.
  if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 && format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
    return EFI_INVALID_PARAMETER;
  const fake_event_log_answer& a = f.logs[format];
  if (a.status != EFI_SUCCESS)
    return a.status;
  *location = a.location;
  *last_entry = a.last_entry;
  *truncated = a.truncated;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_kernel_tcg2::hash_log_extend_event(efi_tcg2_protocol* self, uint64_t flags,
                                                          efi_physical_address data, uint64_t length,
                                                          efi_tcg2_event* event) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_kernel_tcg2& f = *reinterpret_cast<wrapper*>(self)->fake;
  if (!event)
    return EFI_INVALID_PARAMETER;
  f.measurements.push_back(fake_record_measurement(flags, data, length, event));
  return f.hash_status;
}
