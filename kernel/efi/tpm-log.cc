// Event-log copy. The log's size is known only from its last event, whose size in turn comes
// from its own fields: the reads trust the firmware's log, bounded by the counts it carries and
// by the identifier event's own declared size.

#include "kernel/efi/tpm-log.h"

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-owner.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/protocol/cc-measurement.h"
#include "platform/efi/protocol/tcg2.h"
#include "platform/efi/status.h"
#include "platform/efi/tcg-event-log.h"

namespace {

// Room after the table's 9 header bytes, as the kernel proper expects the allocation.
constexpr uint64_t TPM_LOG_TABLE_ALLOCATION_EXTRA = 12;
// The identifier event's data before the algorithm list: signature, platform class, versions,
// uintn size and the algorithm count.
constexpr uint32_t SPEC_ID_DATA_BEFORE_ALGORITHMS = TCG_SPEC_ID_ALGORITHMS_OFFSET - TCG_PCR_EVENT_HEADER_SIZE;

uint16_t read_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t read_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t read_u64(const uint8_t* p) {
  return uint64_t{read_u32(p)} | uint64_t{read_u32(p + 4)} << 32;
}

bool spec_id_event_valid(const uint8_t* e) {
  if (read_u32(e) != 0 || read_u32(e + 4) != EV_NO_ACTION)
    return false;
  for (size_t i = 0; i < TCG_PCR_EVENT_DIGEST_SIZE; i++) {
    if (e[TCG_PCR_EVENT_DIGEST_OFFSET + i] != 0)
      return false;
  }
  if (mem_differs(e + TCG_SPEC_ID_SIGNATURE_OFFSET, TCG_SPEC_ID_SIGNATURE, sizeof(TCG_SPEC_ID_SIGNATURE)))
    return false;
  uint32_t count = read_u32(e + TCG_SPEC_ID_ALGORITHM_COUNT_OFFSET);
  uint32_t data_size = read_u32(e + TCG_PCR_EVENT_SIZE_OFFSET);
  // The algorithm list must lie inside the event's own data.
  return count != 0 && data_size >= SPEC_ID_DATA_BEFORE_ALGORITHMS &&
         count <= (data_size - SPEC_ID_DATA_BEFORE_ALGORITHMS) / TCG_SPEC_ID_ALGORITHM_SIZE;
}

// The digest size the identifier lists for the algorithm, 0 when it lists none.
uint32_t listed_digest_size(const uint8_t* spec_id_event, uint32_t count, uint16_t algorithm) {
  const uint8_t* list = spec_id_event + TCG_SPEC_ID_ALGORITHMS_OFFSET;
  for (uint32_t i = 0; i < count; i++) {
    if (read_u16(list + i * TCG_SPEC_ID_ALGORITHM_SIZE) == algorithm)
      return read_u16(list + i * TCG_SPEC_ID_ALGORITHM_SIZE + 2);
  }
  return 0;
}

// Format 2 events from both protocols; format 1 only from TCG2, without final events.
struct firmware_log {
  efi_physical_address location;
  efi_physical_address last_entry;
  uint8_t format;
  const uint8_t* final_events;
};

efi_status fetch_log(firmware_log* out_log) {
  efi_physical_address location = 0;
  efi_physical_address last = 0;
  bool truncated = false;
  efi_tcg2_protocol* tcg2 = nullptr;
  if (efi_locate_protocol(EFI_TCG2_PROTOCOL_GUID, reinterpret_cast<void**>(&tcg2)) == EFI_SUCCESS && tcg2) {
    efi_status s = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
    if (s == EFI_SUCCESS && location != 0) {
      *out_log = {location, last, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                  static_cast<const uint8_t*>(firmware_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID))};
      return EFI_SUCCESS;
    }
    location = 0;
    last = 0;
    s = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated);
    if (s != EFI_SUCCESS)
      return s;
    *out_log = {location, last, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, nullptr};
    return EFI_SUCCESS;
  }
  efi_cc_measurement_protocol* cc = nullptr;
  if (efi_locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, reinterpret_cast<void**>(&cc)) != EFI_SUCCESS ||
      !cc)
    return EFI_NOT_FOUND;
  efi_status s = cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
  if (s != EFI_SUCCESS)
    return s;
  *out_log = {location, last, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
              static_cast<const uint8_t*>(firmware_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID))};
  return EFI_SUCCESS;
}

// The bytes up to the end of the last entry; false when there is no log to copy.
bool log_size(const firmware_log& log, uint64_t* out_size) {
  if (log.last_entry == 0) {
    *out_size = 0;
    return true;
  }
  // A last entry before the first one names no log at all.
  if (log.last_entry < log.location)
    return false;
  const auto* last = reinterpret_cast<const uint8_t*>(log.last_entry);
  // The identifier event keeps the 1.2 layout also in a crypto-agile log: a log that ends at it
  // still has its header.
  uint64_t last_size = log.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 || log.last_entry == log.location
                           ? tcg_pcr_event_size(last)
                           : crypto_agile_event_size(last, reinterpret_cast<const uint8_t*>(log.location));
  uint64_t size = log.last_entry - log.location + last_size;
  // The table records the size in 32 bits.
  if (size < last_size || size > UINT32_MAX - TPM_LOG_TABLE_ALLOCATION_EXTRA)
    return false;
  *out_size = size;
  return true;
}

uint32_t final_events_size(const firmware_log& log) {
  if (!log.final_events)
    return 0;
  uint64_t count = read_u64(log.final_events + FINAL_EVENTS_COUNT_OFFSET);
  const uint8_t* event = log.final_events + FINAL_EVENTS_HEADER_SIZE;
  const auto* spec_id_event = reinterpret_cast<const uint8_t*>(log.location);
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t size = crypto_agile_event_size(event, spec_id_event);
    if (size == 0 || size > UINT32_MAX - total)
      break;
    total += size;
    event += size;
  }
  return static_cast<uint32_t>(total);
}

}  // namespace

uint64_t tcg_pcr_event_size(const uint8_t* event) {
  return uint64_t{read_u32(event + TCG_PCR_EVENT_SIZE_OFFSET)} + TCG_PCR_EVENT_HEADER_SIZE;
}

uint64_t crypto_agile_event_size(const uint8_t* event, const uint8_t* spec_id_event) {
  if (!spec_id_event_valid(spec_id_event))
    return 0;
  uint32_t count = read_u32(spec_id_event + TCG_SPEC_ID_ALGORITHM_COUNT_OFFSET);
  if (read_u32(event + TCG_PCR_EVENT2_DIGEST_COUNT_OFFSET) != count)
    return 0;
  uint64_t position = TCG_PCR_EVENT2_DIGESTS_OFFSET;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t digest_size = listed_digest_size(spec_id_event, count, read_u16(event + position));
    if (digest_size == 0)
      return 0;
    position += sizeof(uint16_t) + digest_size;
  }
  uint32_t data_size = read_u32(event + position);
  if (read_u32(event + 4) == 0 && data_size == 0)
    return 0;
  return position + sizeof(uint32_t) + data_size;
}

void copy_tpm_event_log() {
  firmware_log log{};
  if (fetch_log(&log) != EFI_SUCCESS || log.location == 0)
    return;
  uint64_t size = 0;
  if (!log_size(log, &size))
    return;

  tpm_event_log_table* raw = nullptr;
  size_t allocation = size + TPM_LOG_TABLE_ALLOCATION_EXTRA;
  if (efi_allocate_pool(EfiLoaderData, allocation, reinterpret_cast<void**>(&raw)) !=
      EFI_SUCCESS) {
    stub_log("\0013ERROR: Unable to allocate memory for event log\n");
    return;
  }
  pool_ptr<tpm_event_log_table> table{raw};
  boot_memset(table.get(), 0, allocation);
  table.get()->size = static_cast<uint32_t>(size);
  table.get()->final_events_preboot_size = final_events_size(log);
  table.get()->format = log.format;
  boot_memcpy(table.get()->log, reinterpret_cast<const void*>(log.location), size);
  if (efi_install_configuration_table(TPM_EVENT_LOG_TABLE_GUID, table.get()) !=
      EFI_SUCCESS)
    return;
  // Installed: the kernel proper reads it after the firmware is gone.
  (void)table.release();
}
