// Layout decisions of the kernel image file that the builder makes and the checker verifies,
// beyond the fixed offsets and values in platform/boot-params.h.
#pragma once

#include <cstdint>

#include "platform/boot-params.h"

// The virtual address of the kernel proper's first byte (its link is in platform/boot-params.h).
inline constexpr uint64_t KERNEL_PROPER_LINK_VIRTUAL = KERNEL_PROPER_VIRTUAL_BASE + KERNEL_PROPER_LINK_ADDRESS;

// Real-mode setup: no road of ours runs it, so the jump target at the end of the header only
// stops the processor (cli; hlt; jmp back to the hlt).
inline constexpr uint8_t KERNEL_IMAGE_REAL_MODE_STOP[] = {0xfa, 0xf4, 0xeb, 0xfd};
// The version text (NUL-terminated) sits in the setup area after that stop.
inline constexpr uint32_t KERNEL_IMAGE_VERSION_TEXT_OFFSET = 0x280;
inline constexpr uint32_t KERNEL_IMAGE_VERSION_TEXT_END = KERNEL_IMAGE_SETUP_SECTION_OFFSET;
// Legacy heap end of the real-mode road: the end of the setup area, less the boot sector.
inline constexpr uint16_t SETUP_LEGACY_224 = 0x4e00;

inline constexpr uint16_t KERNEL_IMAGE_COFF_CHARACTERISTICS = 0x000e;       // executable, symbols stripped
inline constexpr uint16_t KERNEL_IMAGE_OPTIONAL_HEADER_SIZE = 112 + 6 * 8;  // PE32+ with 6 directories

// zstd decodes a frame block by block. All that block k writes (its literals included) lies within
// one maximum block (128 KiB, plus a 32-byte over-copy) of where its output starts, and a block's
// encoding is never longer than its content plus a 3-byte header (the encoder falls back to a raw
// block). So when the input ends margin bytes after the output's end, no block's input is
// overwritten before the block has been read; the frame header, checksum and the length word
// after the frame are covered by the fixed part.
inline constexpr uint64_t ZSTD_BLOCK_SIZE_MAX = 128 * 1024;
constexpr uint64_t kernel_image_in_place_margin(uint64_t unpacked_length) {
  uint64_t blocks = unpacked_length / ZSTD_BLOCK_SIZE_MAX + 1;
  return ZSTD_BLOCK_SIZE_MAX + 32 + 3 * blocks + 64;
}

constexpr uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// unpacked_footprint: the decompressor road copies the image's protected-mode part (span bytes
// from _head, its zero-initialised data and tables included) so that it ends at base + footprint,
// and decodes from base upwards. The footprint puts the copy's payload end at least the in-place
// margin above the decoded data's end, and the code after the payload above everything the
// kernel proper occupies.
constexpr uint64_t kernel_image_unpacked_footprint(uint64_t unpacked_length, uint64_t kernel_total_size,
                                                   uint64_t payload_end_offset, uint64_t span) {
  uint64_t needed = unpacked_length > kernel_total_size ? unpacked_length : kernel_total_size;
  uint64_t in_place = unpacked_length + kernel_image_in_place_margin(unpacked_length);
  uint64_t top = needed > in_place ? needed : in_place;
  uint64_t footprint = top + span > payload_end_offset ? top + span - payload_end_offset : 0;
  if (footprint < span)
    footprint = span;
  return align_up(footprint, 0x1000);
}
