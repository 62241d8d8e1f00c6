#pragma once
// The decompressor road's main routine and the facts of the start-up path that C++ shares with
// the entries in head.S: where the image decodes the kernel proper (base) and where it copies
// itself (target), the page scrub with its keep-list, and the destination checks.

#include <cstddef>
#include <cstdint>

#include "platform/boot-params.h"

// Both entries decode from a base at or above 16 MiB.
inline constexpr uint64_t DECOMPRESSOR_LOWEST_BASE = 0x1000000;

// The run-time address of the image's first byte rounded up to load_alignment (a power of two),
// and at least 16 MiB.
constexpr uint64_t decompressor_base(uint64_t head, uint32_t load_alignment) {
  uint64_t mask = uint64_t{load_alignment} - 1;
  uint64_t base = (head + mask) & ~mask;
  return base < DECOMPRESSOR_LOWEST_BASE ? DECOMPRESSOR_LOWEST_BASE : base;
}

// Where the image copies itself so that it ends exactly at base + unpacked_footprint.
constexpr uint64_t decompressor_target(uint64_t base, uint32_t unpacked_footprint, uint64_t image_span) {
  return base + unpacked_footprint - image_span;
}

// The ranges of the page that a scrub keeps: loader data the kernel proper reads, and what this
// system reads itself. Everything else, the scrub marker included, is cleared.
struct boot_param_range {
  uint32_t offset;
  uint32_t length;
};
inline constexpr size_t BOOT_PARAM_KEEP_COUNT = 20;
extern const boot_param_range boot_param_keep_list[BOOT_PARAM_KEEP_COUNT];

// Keeps the listed ranges of the page and clears every other byte. Also called from the 64-bit
// entry, before the paging switch reads the page.
extern "C" void scrub_boot_param_page(boot_param_page* page);

// The main routine's first steps: the page becomes the active one, its randomisation flag is
// cleared, a "mem_encrypt=on" in force sets the encryption request, and a page with its scrub
// marker set is scrubbed.
void prepare_boot_param_page(boot_param_page* page);
// The VGA console from the page's text mode (none in an SEV-ES guest), the native port
// routines, and the serial console the command line asks for.
void setup_decompressor_console(const boot_param_page* page);

// The first destination check that fails, as its fatal message; null when all pass. output and
// virtual_offset are where the kernel proper goes, needed its 2 MiB-rounded size, and
// running_address where the decompressor itself runs.
const char* check_kernel_destination(uint64_t output, uint64_t virtual_offset, uint64_t needed,
                                     uint64_t running_address);

// The start-up path's C++ steps: before the copy the first boot IDT (#VC only); after it the
// boot IDT and the identity maps that page faults extend.
extern "C" void decompressor_first_idt();
extern "C" void decompressor_after_copy(boot_param_page* page);

// From the start-up path after the self-copy: prepares the page, the console and the heap,
// places, decodes and relocates the kernel proper at output (or where placement moves it), and
// returns the address of its entry point. Every failure halts with a message.
extern "C" uint64_t decompressor_main(boot_param_page* page, uint64_t output);
