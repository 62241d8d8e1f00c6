#pragma once
// The copy of the firmware's TPM (or confidential-computing) event log that the kernel proper
// finds as a configuration table after the firmware is gone.

#include <cstdint>

// Copies the log the TCG2 protocol (crypto-agile, else TCG 1.2), or else the
// confidential-computing protocol, hands out into a new tpm_event_log_table and installs it.
// Without a protocol or a log nothing happens; failures are silent but for the allocation.
void copy_tpm_event_log();

// The size of the crypto-agile event at `event` in a log opened by the specification-identifier
// event at `spec_id_event`; 0 when the identifier event is not valid, when the event's digests
// do not match the identifier's algorithms, or for an all-zero event (type and size 0).
uint64_t crypto_agile_event_size(const uint8_t* event, const uint8_t* spec_id_event);

// The size of a TCG 1.2 event (also the layout of the identifier event itself).
uint64_t tcg_pcr_event_size(const uint8_t* event);
