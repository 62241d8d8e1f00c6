// The TPM log copy on arbitrary logs and final-events tables: the identifier, the last event and
// the final-events walk are read only inside the spans given, and the table installed holds the
// log's own bytes. Log and final events sit in allocations of exactly their size, so any read
// past them is caught.
//
// Input: a flag byte, the last entry's offset (u32), the final events' length (u16, all ones
// for no table), then log and final events. Flag bits: 0 TCG 1.2 format; 1 no last entry; 2 a
// valid identifier listing SHA-1 and SHA-256 goes before the log bytes; 3 the final events are
// the log's bytes from its last entry on, after a header whose count is the u16.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/efi/efi-globals.h"
#include "kernel/efi/stub-log.h"
#include "kernel/efi/tpm-log.h"
#include "platform/efi/protocol/tcg2.h"
#include "platform/efi/status.h"
#include "platform/efi/system-table.h"
#include "platform/efi/tcg-event-log.h"

namespace {

void* installed;

// Just enough firmware: pool memory from the C library and a one-entry configuration table.
efi_status EFIAPI allocate_pool(efi_memory_type, size_t size, void** buffer) {
  *buffer = std::malloc(size ? size : 1);
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
efi_status EFIAPI free_pool(void* buffer) {
  std::free(buffer);
  return EFI_SUCCESS;
}
efi_status EFIAPI install_configuration_table(const efi_guid*, void* table) {
  installed = table;
  return EFI_SUCCESS;
}

efi_system_table* fuzz_firmware() {
  static efi_boot_services boot_services;
  static efi_system_table table;
  boot_services.AllocatePool = allocate_pool;
  boot_services.FreePool = free_pool;
  boot_services.InstallConfigurationTable = install_configuration_table;
  table.BootServices = &boot_services;
  return &table;
}

constexpr size_t HEADER = 7;

// PCR 0, EV_NO_ACTION, zero digest, 37 bytes of data: signature, platform class, versions, uintn
// size, two algorithms, no vendor data. Given to the fuzzer, it spends its runs on the events.
constexpr uint8_t IDENTIFIER[] = {0,   0,   0,   0,   3,   0,   0,   0,   0,   0,   0,   0, 0,  0, 0,   0,   0,   0,
                                  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   37,  0, 0,  0, 'S', 'p', 'e', 'c',
                                  ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0, 0,  0, 0,   0,   0,   2,
                                  0,   2,   2,   0,   0,   0,   4,   0,   20,  0,   11,  0, 32, 0, 0};
static_assert(sizeof(IDENTIFIER) == TCG_PCR_EVENT_HEADER_SIZE + 37);
constexpr uint16_t NO_FINAL_EVENTS = 0xffff;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < HEADER)
    return 0;
  efi_system_table_ptr = fuzz_firmware();
  efi_state.stub_log_threshold = STUB_LOG_THRESHOLD_DEFAULT;
  installed = nullptr;

  uint8_t flags = data[0];
  uint32_t last_entry = uint32_t{data[1]} | uint32_t{data[2]} << 8 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24;
  uint16_t final_length = static_cast<uint16_t>(data[5] | data[6] << 8);
  size_t rest = size - HEADER;
  bool final_from_log = (flags & 8) != 0;
  bool has_final = final_from_log || final_length != NO_FINAL_EVENTS;
  size_t fuzzed_final_size = !final_from_log && has_final && final_length <= rest ? final_length : 0;
  size_t fuzzed_log_size = rest - fuzzed_final_size;
  const uint8_t* fuzzed_log = data + HEADER;
  size_t prefix = flags & 4 ? sizeof(IDENTIFIER) : 0;
  size_t log_size = prefix + fuzzed_log_size;
  auto* log = static_cast<uint8_t*>(std::malloc(log_size ? log_size : 1));
  std::memcpy(log, IDENTIFIER, prefix);
  if (fuzzed_log_size)
    std::memcpy(log + prefix, fuzzed_log, fuzzed_log_size);
  tpm_log_source source{};
  source.log = {log, log_size};
  source.has_last_entry = (flags & 2) == 0;
  // Mostly inside the log, so that the last event's own fields are what is tried.
  source.last_entry = log_size ? last_entry % (log_size + 16) : last_entry % 16;
  source.format = flags & 1 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;

  // An event that makes a valid last entry makes a valid final event too.
  byte_span from_last = source.log.from(source.last_entry);
  size_t final_size = final_from_log ? FINAL_EVENTS_HEADER_SIZE + from_last.size : fuzzed_final_size;
  auto* final_events = static_cast<uint8_t*>(std::malloc(final_size ? final_size : 1));
  if (final_from_log) {
    std::memset(final_events, 0, FINAL_EVENTS_HEADER_SIZE);
    final_events[FINAL_EVENTS_COUNT_OFFSET] = static_cast<uint8_t>(final_length);
    final_events[FINAL_EVENTS_COUNT_OFFSET + 1] = static_cast<uint8_t>(final_length >> 8);
    if (from_last.size)
      std::memcpy(final_events + FINAL_EVENTS_HEADER_SIZE, from_last.data, from_last.size);
  } else if (final_size) {
    std::memcpy(final_events, fuzzed_log + fuzzed_log_size, final_size);
  }
  if (has_final)
    source.final_events = {final_events, final_size};

  efi_status s = copy_tpm_event_log_from(source);
  auto* table = static_cast<tpm_event_log_table*>(installed);
  if (s == EFI_SUCCESS) {
    if (!table || table->size > log_size || table->format != source.format ||
        std::memcmp(table->log, log, table->size) != 0)
      __builtin_trap();
    if (!source.has_last_entry && table->size != 0)
      __builtin_trap();
    // The log ends with its last event, which must lie inside the bytes there are.
    if (source.has_last_entry && table->size < source.last_entry)
      __builtin_trap();
    if (table->final_events_preboot_size >
        (final_size > FINAL_EVENTS_HEADER_SIZE ? final_size - FINAL_EVENTS_HEADER_SIZE : 0))
      __builtin_trap();
    std::free(table);
  } else if (table || s != EFI_NOT_FOUND || !source.has_last_entry) {
    __builtin_trap();
  }

  std::free(final_events);
  std::free(log);
  efi_system_table_ptr = nullptr;
  return 0;
}
