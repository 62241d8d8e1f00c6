#pragma once
// The graphics output the kernel proper is told about. This image does not describe a
// framebuffer yet: with no graphics output the display blocks stay zero, as they should; with
// one it says so.

#include "platform/boot-params.h"
#include "platform/efi/types.h"

// EFI_NOT_FOUND when the firmware has no graphics output (or the handle look-up's failure);
// with one, "Graphics output is not described to the kernel: not supported by this image" and
// EFI_UNSUPPORTED. The blocks are left as they are.
efi_status configure_framebuffer(display_info* display, uint8_t* edid);
