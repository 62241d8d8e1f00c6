// General string tests shared across the stub.

#include "src/fundamental/string-util.h"

#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"

const char16_t* endswith_no_case_internal(const char16_t* s, const char16_t* suffix) {
  stub_assert(suffix);
  if (!s)
    return nullptr;
  size_t len = strlen16(s);
  size_t suffix_len = strlen16(suffix);
  if (suffix_len > len)
    return nullptr;
  const char16_t* tail = s + (len - suffix_len);
  return compare_str16_nocase(tail, suffix) == 0 ? tail : nullptr;
}
