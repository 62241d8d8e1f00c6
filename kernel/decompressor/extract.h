#pragma once
// Extraction of the kernel proper: the payload's zstd frame decoded straight into the output
// buffer, the ELF segments moved into place inside it, the relocation lists applied, and the
// decompressor's small allocator.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/boot-params.h"

// Takes one NUL-terminated message. The decompressor passes halt_with_message, which never
// returns; the EFI side passes a routine that logs and returns.
using extract_error_callback = void (*)(const char* message);

// 2^64 minus the link-time virtual address of the kernel proper's first byte.
inline constexpr uint64_t KERNEL_RELOCATION_BIAS = 0 - (KERNEL_PROPER_VIRTUAL_BASE + KERNEL_PROPER_LINK_ADDRESS);
static_assert(KERNEL_RELOCATION_BIAS == 0x7f000000);
inline constexpr uint64_t UNPACK_FAILED = ~uint64_t{0};

// What extraction needs to know about the payload the build placed beside it.
struct kernel_payload {
  std::span<const uint8_t> data;  // one zstd frame, then the unpacked length as a u32
  uint64_t unpacked_length;       // the ELF file and the relocation words after it
  uint64_t kernel_total_size;     // the kernel proper's whole memory span
  uint64_t kernel_bss_offset;     // start of its zero-initialised data; no relocation above it
};

// The output buffer every caller provides, 2 MiB aligned:
// max(unpacked_length, kernel_total_size) rounded up to 2 MiB.
constexpr uint64_t kernel_output_size(uint64_t unpacked_length, uint64_t kernel_total_size) {
  uint64_t needed = unpacked_length > kernel_total_size ? unpacked_length : kernel_total_size;
  return (needed + KERNEL_PROPER_ALIGNMENT - 1) & ~(KERNEL_PROPER_ALIGNMENT - 1);
}

// Decodes the image's own payload into output (kernel_output_size bytes) and relocates the kernel
// proper for virtual_address (where its first byte appears above the kernel mapping base; 16 MiB
// when not randomised). Returns the entry point's offset from output, or UNPACK_FAILED after
// passing the failure to error. Malformed ELF contents and relocations halt with a message
// whatever the callback.
uint64_t unpack_kernel(uint8_t* output, uint64_t virtual_address, extract_error_callback error);

// unpack_kernel over a given payload: what the image's own unpack_kernel runs.
uint64_t unpack_kernel_payload(const kernel_payload& payload, uint8_t* output, uint64_t virtual_address,
                               extract_error_callback error);

// Passes the message for a zstd error result to error; returns -1.
int report_zstd_failure(size_t result, extract_error_callback error);

// The decompressor's only allocator: a bump pointer over a 192 KiB area in the image's
// zero-initialised data, rewound when every block has been released.
inline constexpr size_t BUMP_HEAP_SIZE = 0x30000;

// start = the heap area, end = start + BUMP_HEAP_SIZE.
void bump_heap_setup();
// 8-byte aligned; null for a negative size or when the block would reach the end.
void* bump_heap_alloc(int32_t size);
// The pointer is not looked at: the heap rewinds when the live count reaches 0.
void bump_heap_free(void* pointer);
