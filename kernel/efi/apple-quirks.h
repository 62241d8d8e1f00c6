#pragma once
// Apple firmware's device properties and quirks for the kernel proper. This image passes none on
// yet: on Apple firmware it says so, and the boot goes on.

#include "platform/boot-params.h"

// Called on Apple firmware: "Apple firmware properties and quirks are not supported by this
// image".
void apply_apple_firmware_quirks(boot_param_page* page);
