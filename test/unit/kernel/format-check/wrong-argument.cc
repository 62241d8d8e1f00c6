// Must not compile: a string where the format asks for a number.

#include "kernel/efi/stub-log.h"

void wrong_argument() {
  stub_log("\0013ERROR: %d files\n", "three");
}
