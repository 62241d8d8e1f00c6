// Builds kernel proper payloads for extraction tests: the unpacked data (an ELF file with chosen
// program headers and segment bytes, then the two relocation lists) and a zstd frame of raw
// blocks around it. Valid by default, so a test changes only the field under test.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/elf.h"

struct kernel_payload_segment {
  uint32_t type = PT_LOAD;
  uint64_t file_offset = 0;
  uint64_t physical_address = 0;
  uint64_t align = 0x200000;
  std::vector<uint8_t> bytes;  // p_filesz = bytes.size()
  uint64_t memory_size = 0;    // p_memsz; 0 means bytes.size()
};

struct kernel_payload_fixture {
  uint64_t entry = 0x1000040;
  uint64_t phoff = sizeof(elf64_header);
  std::vector<kernel_payload_segment> segments;
  // List words, in the order they are written (read from the end downwards).
  std::vector<uint32_t> relocations_32;
  std::vector<uint32_t> relocations_64;

  // The default: one 2 MiB-aligned segment of 0x2000 bytes at file offset 0x1000, placed at the
  // link address (16 MiB), with a 64-bit pointer at 0x100 and a 32-bit one at 0x200 that the
  // lists name; bytes counting up elsewhere.
  static kernel_payload_fixture standard();

  // The relocation-list word for an offset from the kernel proper's first byte.
  static uint32_t word_for(uint64_t offset) { return static_cast<uint32_t>(0x81000000u + offset); }

  std::vector<uint8_t> unpacked() const;
  // The offset at which the relocation lists start (the end of the ELF file part).
  uint64_t elf_size() const;
};

// One zstd frame of raw blocks holding content, with its content size and, unless told not to,
// its content checksum.
std::vector<uint8_t> zstd_raw_frame(std::span<const uint8_t> content, bool with_checksum = true);
// A payload: the frame, then the content length as a little-endian u32.
std::vector<uint8_t> kernel_payload_bytes(std::span<const uint8_t> content);
