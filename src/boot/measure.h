#pragma once
// Measurement into TPM PCRs (TCG2) and confidential-computing registers: the stub builds the
// event records, the firmware hashes the data, extends the register and logs the record.

#include <cstdint>

#include "platform/efi/protocol/cc-measurement.h"
#include "platform/efi/protocol/tcg2.h"
#include "platform/efi/status.h"

constexpr uint32_t PCR_SMBIOS = 1;
constexpr uint32_t PCR_KERNEL_IMAGE = 11;
constexpr uint32_t PCR_KERNEL_PARAMETERS = 12;
constexpr uint32_t PCR_INITRD_SYSEXTS = 13;
// Passed as the PCR when nothing is to be measured.
constexpr uint32_t PCR_NONE = UINT32_MAX;

// Tag ids of EV_EVENT_TAG events.
constexpr uint32_t TAG_ID_PROFILE = 0x13aed6db;
constexpr uint32_t TAG_ID_DTB_ADDON = 0x6c46f751;
constexpr uint32_t TAG_ID_UCODE_ADDON = 0xdac08e1a;
constexpr uint32_t TAG_ID_INITRD_ADDON = 0x49dffe0f;
constexpr uint32_t TAG_ID_UNSIGNED_ADDON = 0x7a0f3b51;
constexpr uint32_t TAG_ID_SMBIOS_TYPE1 = 0xd5cb7cbc;
constexpr uint32_t TAG_ID_SMBIOS_TYPE2 = 0xe0d47bc8;
constexpr uint32_t TAG_ID_SMBIOS_TYPE11 = 0xc0b3bd23;

// Folds one event's outcome into a tri-state measured flag: -1 no event yet, 0 some event not
// measured, 1 all measured.
void combine_measured_flag(int* flag, bool measured);

// The TCG2 protocol when a TPM is present (the capability covers TPMPresentFlag and it is set),
// else null. *out_version (optional) gets the protocol version, only when a protocol is returned.
efi_tcg2_protocol* tcg2_interface_check(efi_tcg2_version* out_version);

// The CC measurement protocol when it logs in the TCG2 format, else null.
efi_cc_measurement_protocol* cc_measurement_probe();

// Writes one EV_IPL record for the register that pcrindex maps to, the firmware hashing
// buffer_size bytes at buffer. EFI_NOT_FOUND when the PCR does not map, EFI_BAD_BUFFER_SIZE when
// the record or the data range is too large, else HashLogExtendEvent's status.
efi_status cc_measure_to_mr_and_ipl_event_log(efi_cc_measurement_protocol* cc, uint32_t pcrindex, const void* buffer,
                                              uint64_t buffer_size, const char16_t* description);

// Measures buffer into pcrindex through the CC protocol and the TPM, whichever are present, as
// EV_IPL events with description (null only with PCR_NONE). On success *out_measured (optional)
// tells whether any register was extended; on failure it is left alone and the failing call's
// status returns (EFI_BAD_BUFFER_SIZE before any firmware call when the sizes do not fit).
efi_status tpm_log_ipl_event(uint32_t pcrindex, const void* buffer, uint64_t buffer_size, const char16_t* description,
                             bool* out_measured);

// As tpm_log_ipl_event, but the TPM gets an EV_EVENT_TAG event carrying event_id; the CC
// protocol gets a plain EV_IPL event. out_measured is required.
efi_status tpm_log_tagged_event(uint32_t pcrindex, const void* buffer, uint64_t buffer_size, uint32_t event_id,
                                const char16_t* description, bool* out_measured);

// Measures the command line into PCR 12, the text with its NUL as both data and description.
// Logs its failure.
efi_status tpm_log_load_options(const char16_t* options, bool* out_measured);
