// Must not compile: a UTF-16 message whose format asks for something besides its one text.

#include "kernel/efi/stub-log.h"

void wrong_utf16_format(const char16_t* name) {
  stub_log_utf16("\0013ERROR: %s: %ls\n", name);
}
