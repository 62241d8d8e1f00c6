// Command-line lookups: one pass over the line, no copy, bounded by the scan window.

#include "kernel/decompressor/cmdline.h"

#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/string-lib.h"

namespace {

// Bytes that may be read from the start: up to the window end named by the start's address.
uint64_t scan_limit(uint64_t address) {
  return (address & ~uint64_t{0xf}) + CMDLINE_SCAN_WINDOW - address;
}

bool is_separator(char c) {
  return static_cast<uint8_t>(c) <= 0x20;
}

int find_option_value(const char* text, uint64_t limit, const char* name, char* buffer, int size) {
  enum { word_start, comparing, skipping, copying } state = word_start;
  const char* expect = name;
  int length = -1;
  for (uint64_t i = 0; i < limit && text[i]; i++) {
    char c = text[i];
    switch (state) {
    case word_start:
      if (is_separator(c))
        break;
      state = comparing;
      expect = name;
      [[fallthrough]];
    case comparing:
      if (*expect == 0 && c == '=') {
        // A later occurrence starts again at the buffer's start: the last one wins.
        length = 0;
        state = copying;
      } else if (*expect != 0 && c == *expect) {
        expect++;
      } else {
        state = is_separator(c) ? word_start : skipping;
      }
      break;
    case skipping:
      if (is_separator(c))
        state = word_start;
      break;
    case copying:
      if (is_separator(c)) {
        state = word_start;
        break;
      }
      if (length < size - 1)
        buffer[length] = c;
      length++;
      break;
    }
  }
  if (size > 0) {
    int stored = length < 0 ? 0 : (length < size - 1 ? length : size - 1);
    buffer[stored] = 0;
  }
  return length;
}

int find_option_flag(const char* text, uint64_t limit, const char* name) {
  enum { word_start, comparing, skipping } state = word_start;
  const char* expect = name;
  uint64_t start = 0;
  for (uint64_t i = 0; i < limit; i++) {
    char c = text[i];
    switch (state) {
    case word_start:
      if (c == 0)
        return 0;
      if (is_separator(c))
        break;
      state = comparing;
      expect = name;
      start = i;
      [[fallthrough]];
    case comparing:
      if (*expect == 0) {
        // The separator test also covers the NUL that ends the line.
        if (is_separator(c))
          return static_cast<int>(start + 1);
        state = skipping;
      } else if (c == 0) {
        return 0;
      } else if (c == *expect) {
        expect++;
      } else {
        state = is_separator(c) ? word_start : skipping;
      }
      break;
    case skipping:
      if (c == 0)
        return 0;
      if (is_separator(c))
        state = word_start;
      break;
    }
  }
  return 0;
}

const char* active_cmdline() {
  uint64_t address = boot_cmdline_address();
  return address ? static_cast<const char*>(physical_to_pointer(address)) : nullptr;
}

}  // namespace

uint64_t boot_cmdline_address() {
  if (!decompressor_state.active_boot_param_page)
    return 0;
  return decompressor_state.active_boot_param_page->setup_header.cmdline_address |
         uint64_t{decompressor_state.active_boot_param_page->cmdline_address_high} << 32;
}

int lookup_option_value_in(const char* cmdline, const char* name, char* buffer, int size) {
  if (!cmdline)
    return -1;
  return find_option_value(cmdline, scan_limit(reinterpret_cast<uintptr_t>(cmdline)), name, buffer, size);
}

int lookup_option_flag_in(const char* cmdline, const char* name) {
  if (!cmdline)
    return -1;
  return find_option_flag(cmdline, scan_limit(reinterpret_cast<uintptr_t>(cmdline)), name);
}

// The window follows the physical address, which is what the image reads through.
int lookup_option_value(const char* name, char* buffer, int size) {
  const char* cmdline = active_cmdline();
  if (!cmdline)
    return -1;
  return find_option_value(cmdline, scan_limit(boot_cmdline_address()), name, buffer, size);
}

int lookup_option_flag(const char* name) {
  const char* cmdline = active_cmdline();
  if (!cmdline)
    return -1;
  return find_option_flag(cmdline, scan_limit(boot_cmdline_address()), name);
}

bool word_in_comma_list(const char* list, const char* word) {
  size_t length = boot_strlen(word);
  for (const char* item = list; *item;) {
    if (boot_strncmp(item, word, length) == 0 && (item[length] == 0 || item[length] == ','))
      return true;
    item = boot_strchr(item, ',');
    if (!item)
      return false;
    item++;
  }
  return false;
}

char* split_next_option(char* text, char** out_param, char** out_value) {
  bool in_quote = false;
  bool quoted = false;
  if (*text == '"') {
    text++;
    in_quote = true;
    quoted = true;
  }

  size_t i = 0;
  size_t equals = 0;  // index 0 cannot hold a name's '=', so it means none
  for (; text[i]; i++) {
    if (char_is_space(text[i]) && !in_quote)
      break;
    if (equals == 0 && text[i] == '=')
      equals = i;
    if (text[i] == '"')
      in_quote = !in_quote;
  }

  char* value = nullptr;
  if (equals) {
    text[equals] = 0;
    value = text + equals + 1;
    if (*value == '"') {
      value++;
      if (text[i - 1] == '"')
        text[i - 1] = 0;
    }
  }
  if (quoted && i > 0 && text[i - 1] == '"')
    text[i - 1] = 0;

  *out_param = text;
  *out_value = value;
  if (text[i] == 0)
    return text + i;
  text[i] = 0;
  return skip_blanks(text + i + 1);
}

char* skip_blanks(const char* p) {
  while (char_is_space(*p))
    p++;
  return const_cast<char*>(p);
}
