// Turns the stub's static position-independent x86-64 ELF into a relocatable PE32+ EFI image:
// page-aligned sections, DIR64 base relocations from the ELF's relative relocations.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/pe.h"

struct elf2pe_options {
  uint16_t subsystem = IMAGE_SUBSYSTEM_EFI_APPLICATION;
};

// The preferred base written into the PE header. Above 4 GiB and far from where firmware places
// images, so loaders relocate in practice and a location our relocations missed would hold an
// obviously wrong value instead of a plausible low address; 64 KiB aligned as the format wants.
inline constexpr uint64_t ELF2PE_IMAGE_BASE = 0x140000000;
inline constexpr uint32_t ELF2PE_SECTION_ALIGNMENT = 0x1000;
inline constexpr uint32_t ELF2PE_FILE_ALIGNMENT = 0x200;
// Zeroed section headers left in the header area for the payload sections appended later.
inline constexpr uint32_t ELF2PE_RESERVED_SECTION_HEADERS = 32;

// Converts elf (untrusted bytes) into a PE image. On success fills *out_pe and returns true; on
// failure returns false, sets *out_error to one line naming the fault, and leaves *out_pe alone.
bool elf2pe_convert(std::span<const uint8_t> elf, const elf2pe_options& options, std::vector<uint8_t>* out_pe,
                    std::string* out_error);
