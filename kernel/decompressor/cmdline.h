#pragma once
// Kernel command-line lookups over the ASCII command line that the boot parameter page names,
// and the splitter that walks a writable copy of a command line.

#include <cstddef>
#include <cstdint>

#include "platform/boot-params.h"

// cmdline_address | cmdline_address_high << 32 of the active page; 0 means no command line.
uint64_t boot_cmdline_address();

// Every lookup stops at the first NUL or at (start & ~0xf) + 0x10000, whichever comes first.
inline constexpr uint64_t CMDLINE_SCAN_WINDOW = 0x10000;

// The length of the value of the last word name=value (-1 without a command line or without
// such a word). When size > 0 the buffer receives at most size - 1 bytes of it and a NUL; it is
// left untouched without a command line.
int lookup_option_value_in(const char* cmdline, const char* name, char* buffer, int size);
// -1 without a command line, 0 when absent, else the 1-based position of the first word that
// equals name exactly.
int lookup_option_flag_in(const char* cmdline, const char* name);
// The same on the command line of the active page.
int lookup_option_value(const char* name, char* buffer, int size);
int lookup_option_flag(const char* name);

// True when one comma-separated item of the list equals the word.
bool word_in_comma_list(const char* list, const char* word);

// Cuts the next option off a writable text: *out_param is its name, *out_value the text after
// its first '=' (null without one), double quotes removed. Returns where the next option starts.
char* split_next_option(char* text, char** out_param, char** out_value);

// Past white space.
char* skip_blanks(const char* p);
