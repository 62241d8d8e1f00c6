#pragma once
// The copy of the firmware's TPM (or confidential-computing) event log that the kernel proper
// finds as a configuration table after the firmware is gone.

#include <cstdint>
#include <optional>

#include "kernel/efi/byte-reader.h"
#include "platform/efi/types.h"

// Copies the log the TCG2 protocol (crypto-agile, else TCG 1.2), or else the
// confidential-computing protocol, hands out into a new tpm_event_log_table and installs it.
// Without a protocol or a log nothing happens; failures are silent but for the allocation.
void copy_tpm_event_log();

// A firmware log as bytes. Every read of the log and of the final events stays inside these
// spans; an event that does not lie wholly inside its span counts as beyond the log.
struct tpm_log_source {
  byte_span log;           // from the first event on
  bool has_last_entry;     // false: the firmware named no last entry, the copy is empty
  uint64_t last_entry;     // offset of the last event in log
  uint8_t format;          // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
  byte_span final_events;  // the final-events table; empty without one
};

// The copy of copy_tpm_event_log from a log already fetched: EFI_SUCCESS when a table was
// installed, EFI_NOT_FOUND when the log names nothing that can be copied (nothing is
// allocated), else the failing allocation's or install's status (nothing is left behind).
efi_status copy_tpm_event_log_from(const tpm_log_source& source);

// The size of the crypto-agile event at the start of event in a log whose first event, the
// specification identifier, opens log. 0 when the identifier is not valid, when the event's
// digests do not match the identifier's algorithms, or for an all-zero event (type and size 0);
// no value when the event runs past the end of event.
std::optional<uint64_t> crypto_agile_event_size(byte_span event, byte_span log);

// The size of the TCG 1.2 event at the start of event (also the layout of the identifier event
// itself); no value when it runs past the end of event.
std::optional<uint64_t> tcg_pcr_event_size(byte_span event);
