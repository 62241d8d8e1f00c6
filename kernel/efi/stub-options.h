#pragma once
// The EFI side's options, parsed from the kernel command line into process globals that the
// steps of the main sequence consult.

#include <cstdint>

#include "kernel/efi/efi-globals.h"
#include "platform/efi/types.h"

// Parses at most the first 2047 bytes of the line (up to its NUL) into efi_state.stub_options, the log
// threshold and the video request; a null line is no options. Returns EFI_SUCCESS, or the
// status of the pool allocation of its working copy. Unknown names are ignored; "--" ends the
// options.
efi_status scan_stub_options(const char* cmdline);

// False when the "efi" option listed "nosoftreserve".
bool soft_reserve_enabled();

// The names the options table knows, in the order they are matched.
enum class stub_option_kind : uint8_t { nokaslr, quiet, noinitrd, no5lvl, mem_encrypt, efi, video };
struct stub_option_row {
  char name[12];  // inline text: the image allows no pointers in static data
  bool needs_value;
  stub_option_kind kind;
};
inline constexpr stub_option_row STUB_OPTION_TABLE[] = {
    {"nokaslr", false, stub_option_kind::nokaslr},
    {"quiet", false, stub_option_kind::quiet},
    {"noinitrd", false, stub_option_kind::noinitrd},
    {"no5lvl", false, stub_option_kind::no5lvl},
    {"mem_encrypt", true, stub_option_kind::mem_encrypt},
    {"efi", true, stub_option_kind::efi},
    {"video", true, stub_option_kind::video},
};

// The longest line the options are read from, and the longest command line built from load
// options, in bytes before the NUL.
inline constexpr uint32_t STUB_CMDLINE_MAX = 2047;
