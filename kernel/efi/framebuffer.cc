// The graphics output, as far as this image describes it: not at all, and it says so.

#include "kernel/efi/framebuffer.h"

#include "kernel/efi/efi-calls.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/protocol/graphics-output.h"
#include "platform/efi/status.h"

efi_status configure_framebuffer(display_info*, uint8_t*) {
  size_t count = 0;
  efi_handle* handles = nullptr;
  efi_status s = efi_locate_handle_buffer(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &count, &handles);
  if (handles)
    efi_free_pool(handles);
  if (s != EFI_SUCCESS)
    return s;
  if (count == 0)
    return EFI_NOT_FOUND;
  stub_log("\0013ERROR: Graphics output is not described to the kernel: not supported by this image\n");
  return EFI_UNSUPPORTED;
}
