#pragma once
// The "Stub" variables: which stub ran, what it supports, the profile it chose and where its
// image came from. Written on every boot, replacing what was there.

#include <cstdint>

#include "platform/efi/protocol/loaded-image.h"

// The stub's name and version, as "StubInfo" and the ".cvmagic" marker carry them.
inline constexpr char16_t STUB_INFO_TEXT[] = u"corvane-stub " CORVANE_VERSION;
// The features this stub has, published as one value for the operating system to read.
inline constexpr uint64_t STUB_FEATURES = 0x7fff;

// Writes the "Stub" variables, volatile. One that exists with other attributes is deleted and
// written again; one whose value cannot be made this boot is deleted, so no stale value stays.
// Asserts "loaded_image"; nothing is logged and every failure is ignored.
void export_stub_variables(efi_loaded_image_protocol* loaded_image, uint32_t profile);
