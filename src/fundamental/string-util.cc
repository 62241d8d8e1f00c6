// General string tests shared across the stub.

#include "src/fundamental/string-util.h"

#include "src/fundamental/assert-hook.h"

// Tests for a suffix in NUL-terminated UTF-16 strings by measuring both, then comparing the end of
// s unit by unit with A-Z folded to lower case.
static size_t length16(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0)
    n++;
  return n;
}

static char16_t fold_ascii_upper(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

const char16_t* endswith_no_case_internal(const char16_t* s, const char16_t* suffix) {
  fundamental_assert(suffix);
  if (!s)
    return nullptr;
  size_t len = length16(s);
  size_t suffix_len = length16(suffix);
  if (suffix_len > len)
    return nullptr;
  // The length check above keeps this inside s: lengths 10 and 4 give s + 6.
  const char16_t* tail = s + (len - suffix_len);
  for (size_t i = 0; i < suffix_len; i++)
    if (fold_ascii_upper(tail[i]) != fold_ascii_upper(suffix[i]))
      return nullptr;
  return tail;
}
