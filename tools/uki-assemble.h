// Turns a built stub into a unified kernel image by appending named sections: new headers go
// into the header room the converter reserved, the data after the end of the file. Nothing
// already in the stub moves. The result is unsigned; sign it afterwards (sbsign).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/pe.h"

struct uki_section_input {
  std::string name;  // 1 to 8 bytes; names may repeat (".profile" separates profiles)
  std::vector<uint8_t> data;
};

// Read-only initialised data, as every payload section is.
inline constexpr uint32_t UKI_SECTION_CHARACTERISTICS = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ;
static_assert(UKI_SECTION_CHARACTERISTICS == 0x40000040);

// Appends sections, in the order given, to stub (untrusted bytes: a PE32+ x86-64 image without a
// certificate table). An empty section is written as one NUL byte: the stub takes a section of
// size 0 for one that is not there. On success fills *out_image and returns true; on failure
// returns false, sets *out_error to one line naming the fault, and leaves *out_image alone.
bool uki_assemble(std::span<const uint8_t> stub, const std::vector<uki_section_input>& sections,
                  std::vector<uint8_t>* out_image, std::string* out_error);

// The PE/COFF image checksum of image, the CheckSum field (at checksum_offset) counted as zero.
uint32_t uki_pe_checksum(std::span<const uint8_t> image, size_t checksum_offset);
