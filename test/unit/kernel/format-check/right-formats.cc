// Compiles: each log and format function with arguments its format asks for.

#include <cstddef>
#include <cstdint>

#include "kernel/decompressor/format.h"
#include "kernel/efi/stub-log.h"

void right_formats(char* buffer, size_t size, const char16_t* name, uint64_t status) {
  stub_log("\0013ERROR: Failed to load initrd: 0x%lx\n", status);
  stub_log_utf16("\0013ERROR: Failed to open file: %ls (100%%)\n", name);
  boot_snprintf(buffer, size, "%s %d", "text", 1);
}
