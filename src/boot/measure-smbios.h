#pragma once
// The SMBIOS structures that identify the machine (system, baseboard, OEM strings) measured into
// PCR 1 as tagged events, once per boot: a boot loader that did it already says so through the
// volatile "LoaderPcrSMBIOS", which the stub sets itself after a complete measurement.

#include <cstddef>
#include <cstdint>

// One run of the step.
struct smbios_measurement_context {
  bool measured;  // some structure went into a TPM or CC register
  bool failed;    // some structure's measurement returned an error
};

// Measures size bytes at data into PCR 1 as a tagged event; a failure is logged and noted in
// context, and the caller goes on.
void measure_smbios_raw(const void* data, size_t size, uint32_t tag_id, const char16_t* description,
                        smbios_measurement_context* ctx);

// Measures one structure (type byte to the next structure) when its type is 1, 2 or 11; a type-1
// structure longer than 24 bytes is measured as a copy with its Wake-up Type zeroed. Always true:
// the walk goes on.
bool measure_smbios_object(const uint8_t* structure, size_t size, smbios_measurement_context* ctx);

// The main-flow step: with a TPM or CC register, unless a volatile "LoaderPcrSMBIOS" says it was
// done this boot, measures the structure table and, when everything measured went in, sets the
// variable.
void measure_smbios();
