#pragma once
// The compressed kernel proper and its build constants, as the image builder places them beside
// the decompressor: a constants record, immediately followed by the payload (one zstd frame, then
// the unpacked length as a little-endian u32). The builder writes both from the kernel proper's
// ELF; the image's code reaches them through the symbols below, RIP-relative.

#include <cstddef>
#include <cstdint>

#include "kernel/decompressor/extract.h"

inline constexpr uint64_t KERNEL_PROPER_CONSTANTS_MAGIC = 0x54534e4f43504b43;  // "CKPCONST"

struct kernel_proper_constants {
  uint64_t magic;
  uint64_t unpacked_length;
  uint64_t kernel_total_size;
  uint64_t kernel_bss_offset;
  uint64_t kernel_link_address;
  uint64_t kernel_text_length;
  uint64_t kernel_init_text_offset;
  uint64_t kernel_init_text_length;
};
static_assert(sizeof(kernel_proper_constants) == 64);
static_assert(offsetof(kernel_proper_constants, unpacked_length) == 8);
static_assert(offsetof(kernel_proper_constants, kernel_total_size) == 16);
static_assert(offsetof(kernel_proper_constants, kernel_bss_offset) == 24);
static_assert(offsetof(kernel_proper_constants, kernel_link_address) == 32);
static_assert(offsetof(kernel_proper_constants, kernel_text_length) == 40);
static_assert(offsetof(kernel_proper_constants, kernel_init_text_offset) == 48);
static_assert(offsetof(kernel_proper_constants, kernel_init_text_length) == 56);

// Defined by the generated payload object the image is linked with.
extern "C" {
[[gnu::visibility("hidden")]] extern const kernel_proper_constants kernel_proper;
[[gnu::visibility("hidden")]] extern const uint8_t kernel_payload_start[];
[[gnu::visibility("hidden")]] extern const uint8_t kernel_payload_end[];
}

// The image's payload with the constants extraction needs.
kernel_payload kernel_payload_from_image();
