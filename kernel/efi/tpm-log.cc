// Event-log copy. The log's size is known only from its last event, whose size in turn comes
// from its own fields: the firmware's log is read through spans whose length is fixed once, at
// the largest log the table can record, and every walk stops at the first event outside them.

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

// The table records the log's size in 32 bits, and the allocation adds its extra room.
constexpr uint64_t TPM_LOG_MAX = UINT32_MAX - TPM_LOG_TABLE_ALLOCATION_EXTRA;
// The final events' sizes add up in 32 bits as well.
constexpr uint64_t FINAL_EVENTS_MAX = UINT32_MAX;

// The identifier event's algorithm count, 0 when it is not a valid identifier.
uint32_t spec_id_algorithm_count(byte_span log) {
  byte_reader r{log};
  uint32_t pcr = r.u32();
  uint32_t type = r.u32();
  byte_span digest = r.take(TCG_PCR_EVENT_DIGEST_SIZE);
  uint32_t data_size = r.u32();
  byte_span signature = r.take(sizeof(TCG_SPEC_ID_SIGNATURE));
  r.seek(TCG_SPEC_ID_ALGORITHM_COUNT_OFFSET);
  uint32_t count = r.u32();
  if (!r.ok() || pcr != 0 || type != EV_NO_ACTION)
    return 0;
  for (size_t i = 0; i < digest.size; i++) {
    if (digest.data[i] != 0)
      return 0;
  }
  if (mem_differs(signature.data, TCG_SPEC_ID_SIGNATURE, sizeof(TCG_SPEC_ID_SIGNATURE)))
    return 0;
  // The algorithm list must lie inside the event's own data.
  if (count == 0 || data_size < SPEC_ID_DATA_BEFORE_ALGORITHMS ||
      count > (data_size - SPEC_ID_DATA_BEFORE_ALGORITHMS) / TCG_SPEC_ID_ALGORITHM_SIZE)
    return 0;
  // ... and inside what may be read of the log.
  if (!log.contains(TCG_SPEC_ID_ALGORITHMS_OFFSET, uint64_t{count} * TCG_SPEC_ID_ALGORITHM_SIZE))
    return 0;
  return count;
}

// The digest size the identifier lists for the algorithm, 0 when it lists none.
uint32_t listed_digest_size(byte_span log, uint32_t count, uint16_t algorithm) {
  byte_reader list{log.sub(TCG_SPEC_ID_ALGORITHMS_OFFSET, uint64_t{count} * TCG_SPEC_ID_ALGORITHM_SIZE)};
  for (uint32_t i = 0; i < count; i++) {
    uint16_t id = list.u16();
    uint16_t size = list.u16();
    if (id == algorithm)
      return size;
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
    efi_status s = efi_tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
    if (s == EFI_SUCCESS && location != 0) {
      *out_log = {location, last, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                  static_cast<const uint8_t*>(firmware_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID))};
      return EFI_SUCCESS;
    }
    location = 0;
    last = 0;
    s = efi_tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated);
    if (s != EFI_SUCCESS)
      return s;
    *out_log = {location, last, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, nullptr};
    return EFI_SUCCESS;
  }
  efi_cc_measurement_protocol* cc = nullptr;
  if (efi_locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, reinterpret_cast<void**>(&cc)) != EFI_SUCCESS || !cc)
    return EFI_NOT_FOUND;
  efi_status s = cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
  if (s != EFI_SUCCESS)
    return s;
  *out_log = {location, last, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
              static_cast<const uint8_t*>(firmware_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID))};
  return EFI_SUCCESS;
}

// The bytes up to the end of the last entry; false when there is no log to copy.
bool log_size(const tpm_log_source& source, uint64_t* out_size) {
  if (!source.has_last_entry) {
    *out_size = 0;
    return true;
  }
  if (source.last_entry > source.log.size)
    return false;
  byte_span last = source.log.from(source.last_entry);
  // The identifier event keeps the 1.2 layout also in a crypto-agile log: a log that ends at it
  // still has its header.
  std::optional<uint64_t> last_size = source.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 || source.last_entry == 0
                                          ? tcg_pcr_event_size(last)
                                          : crypto_agile_event_size(last, source.log);
  // The last event runs past the log's span: from the firmware, more than the table can record.
  if (!last_size)
    return false;
  *out_size = source.last_entry + *last_size;
  return true;
}

// The walk stops at the first event that is not valid or does not lie inside the table.
uint32_t final_events_size(const tpm_log_source& source) {
  byte_reader header{source.final_events};
  header.seek(FINAL_EVENTS_COUNT_OFFSET);
  uint64_t count = header.u64();
  if (!header.ok())
    return 0;
  byte_span events = source.final_events.from(FINAL_EVENTS_HEADER_SIZE).first_at_most(FINAL_EVENTS_MAX);
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; i++) {
    std::optional<uint64_t> size = crypto_agile_event_size(events.from(total), source.log);
    if (!size || *size == 0)
      break;
    total += *size;
  }
  return static_cast<uint32_t>(total);
}

}  // namespace

std::optional<uint64_t> tcg_pcr_event_size(byte_span event) {
  byte_reader r{event};
  r.seek(TCG_PCR_EVENT_SIZE_OFFSET);
  r.skip(r.u32());
  if (!r.ok())
    return std::nullopt;
  return r.position();
}

std::optional<uint64_t> crypto_agile_event_size(byte_span event, byte_span log) {
  uint32_t count = spec_id_algorithm_count(log);
  if (count == 0)
    return 0;
  byte_reader r{event};
  r.skip(sizeof(uint32_t));  // PCR index
  uint32_t type = r.u32();
  uint32_t digests = r.u32();
  if (!r.ok())
    return std::nullopt;
  if (digests != count)
    return 0;
  for (uint32_t i = 0; i < count; i++) {
    uint16_t algorithm = r.u16();
    if (!r.ok())
      return std::nullopt;
    uint32_t digest_size = listed_digest_size(log, count, algorithm);
    if (digest_size == 0)
      return 0;
    r.skip(digest_size);
  }
  uint32_t data_size = r.u32();
  if (!r.ok())
    return std::nullopt;
  if (type == 0 && data_size == 0)
    return 0;
  r.skip(data_size);
  if (!r.ok())
    return std::nullopt;
  return r.position();
}

efi_status copy_tpm_event_log_from(const tpm_log_source& source) {
  uint64_t size = 0;
  if (!log_size(source, &size))
    return EFI_NOT_FOUND;

  size_t allocation = size + TPM_LOG_TABLE_ALLOCATION_EXTRA;
  pool_ptr<tpm_event_log_table> table;
  efi_status s = pool_allocate(EfiLoaderData, allocation, &table);
  if (s != EFI_SUCCESS) {
    stub_log("\0013ERROR: Unable to allocate memory for event log\n");
    return s;
  }
  boot_memset(table.get(), 0, allocation);
  table.get()->size = static_cast<uint32_t>(size);
  table.get()->final_events_preboot_size = final_events_size(source);
  table.get()->format = source.format;
  boot_memcpy(table.get()->log, source.log.data, size);
  s = efi_install_configuration_table(TPM_EVENT_LOG_TABLE_GUID, table.get());
  if (s != EFI_SUCCESS)
    return s;
  // Installed: the kernel proper reads it after the firmware is gone.
  static_cast<void>(table.release());
  return EFI_SUCCESS;
}

void copy_tpm_event_log() {
  firmware_log log{};
  if (fetch_log(&log) != EFI_SUCCESS || log.location == 0)
    return;
  // A last entry before the first one names no log at all.
  if (log.last_entry != 0 && log.last_entry < log.location)
    return;
  // The firmware gives no length: the spans reach as far as a log and final events the table can
  // record, and the sizes found inside them are the ones checked.
  tpm_log_source source{};
  source.log = {reinterpret_cast<const uint8_t*>(log.location), TPM_LOG_MAX};
  source.has_last_entry = log.last_entry != 0;
  source.last_entry = source.has_last_entry ? log.last_entry - log.location : 0;
  source.format = log.format;
  if (log.final_events)
    source.final_events = {log.final_events, FINAL_EVENTS_HEADER_SIZE + FINAL_EVENTS_MAX};
  (void)copy_tpm_event_log_from(source);
}
