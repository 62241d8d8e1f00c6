// One event record, filled from the table row, measured through whichever protocol exists.

#include "kernel/efi/measure.h"

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-owner.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/protocol/cc-measurement.h"
#include "platform/efi/protocol/tcg2.h"
#include "platform/efi/status.h"

namespace {

// The TCG2 and the confidential-computing records share this layout; only the meaning of the
// index after the header version differs (PCR or measurement register).
struct __attribute__((packed)) tagged_event_record {
  efi_tcg2_event event;
  tcg_pc_client_tagged_event tagged;
  char description[];
};
static_assert(sizeof(tagged_event_record) == TAGGED_EVENT_RECORD_HEAD);

efi_status warn_failure(int row, efi_status s) {
  stub_log("\0014WARNING: Failed to measure data for event %d: 0x%lx\n", row, s);
  return s;
}

}  // namespace

efi_status log_tagged_measurement(uint64_t data_address, uint64_t size, int row) {
  const tagged_event_row& r = TAGGED_EVENT_TABLE[row];

  efi_tcg2_protocol* tcg2 = nullptr;
  efi_cc_measurement_protocol* cc = nullptr;
  uint32_t index = r.pcr_index;
  if (efi_locate_protocol(EFI_TCG2_PROTOCOL_GUID, reinterpret_cast<void**>(&tcg2)) != EFI_SUCCESS)
    tcg2 = nullptr;
  if (!tcg2) {
    if (efi_locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, reinterpret_cast<void**>(&cc)) != EFI_SUCCESS || !cc)
      return EFI_UNSUPPORTED;
    efi_status s = cc->MapPcrToMrIndex(cc, r.pcr_index, &index);
    if (s != EFI_SUCCESS)
      return warn_failure(row, s);
  }

  uint32_t record_size = TAGGED_EVENT_RECORD_HEAD + r.description_size;
  pool_ptr<tagged_event_record> record;
  efi_status s = pool_allocate(EfiLoaderData, record_size, &record);
  if (s != EFI_SUCCESS)
    return warn_failure(row, s);
  tagged_event_record* e = record.get();
  e->event.Size = record_size;
  e->event.Header.HeaderSize = sizeof(efi_tcg2_event_header);
  e->event.Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  e->event.Header.PCRIndex = index;
  e->event.Header.EventType = EV_EVENT_TAG;
  e->tagged.taggedEventID = r.event_id;
  e->tagged.taggedEventDataSize = r.description_size;
  boot_memcpy(e->description, r.description, r.description_size);

  if (tcg2)
    s = efi_tcg2_hash_log_extend_event(tcg2, 0, data_address, size, &e->event);
  else
    s = cc->HashLogExtendEvent(cc, 0, data_address, size, reinterpret_cast<efi_cc_event*>(&e->event));
  if (s != EFI_SUCCESS)
    return warn_failure(row, s);
  return EFI_SUCCESS;
}
