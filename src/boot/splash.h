#pragma once
// The boot splash: the screen cleared to the background and the image's BMP picture drawn
// centred through the graphics output protocol.

#include <cstddef>
#include <cstdint>

#include "platform/efi/status.h"

// Draws the picture of `size` bytes. EFI_INVALID_PARAMETER for a picture refused by its checks or
// larger than the screen (nothing drawn nor allocated for that), EFI_OUT_OF_RESOURCES when the
// pixel buffer cannot be had, else the firmware's status. Asserts "content". Logs nothing: the
// caller ignores the result, so the splash never stops the boot.
efi_status graphics_splash(const uint8_t* content, size_t size);
