#pragma once
// The "Loader" variables that tell the operating system how the machine was booted, each written
// only where an earlier boot stage did not set it, and the two firmware queries behind them.

#include <cstdint>
#include <span>

#include "platform/efi/protocol/loaded-image.h"
#include "src/boot/util.h"

// Writes the missing "Loader" variables, volatile, as UTF-16 text. A variable counts as set by
// an earlier stage only when it is volatile: a persistent one may have been planted from the
// running system, so it is deleted and the stub's value takes its place. Asserts "loaded_image";
// every failure inside is ignored.
void export_common_variables(efi_loaded_image_protocol* loaded_image);

// The bitmap of the TPM's active PCR banks: 0 without a usable TPM or when the query fails,
// 0xFFFFFFFF (every bank) when the protocol is too old to ask.
uint32_t tpm_get_active_pcr_banks();

// The language tag of the current keyboard layout from the HII database, or null (with a debug
// line saying why).
pool_ptr<char16_t> hii_query_keyboard_layout_language();

// The language tag of a keyboard layout of exactly layout.size() bytes, as the firmware reported
// it: the text before the blank of the first description string. Null (with a debug line) when
// the layout is inconsistent or the tag is missing or empty.
pool_ptr<char16_t> keyboard_layout_language(std::span<const uint8_t> layout);
