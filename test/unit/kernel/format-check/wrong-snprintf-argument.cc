// Must not compile: a number where the format asks for text.

#include <cstddef>

#include "kernel/decompressor/format.h"

void wrong_snprintf_argument(char* buffer, size_t size) {
  boot_snprintf(buffer, size, "%s", 42);
}
