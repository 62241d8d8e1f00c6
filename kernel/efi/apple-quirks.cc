// Apple firmware's device properties and quirks; this image passes none on yet.

#include "kernel/efi/apple-quirks.h"

#include "kernel/efi/stub-log.h"

void apply_apple_firmware_quirks(boot_param_page*) {
  stub_log("\0013ERROR: Apple firmware properties and quirks are not supported by this image\n");
}
