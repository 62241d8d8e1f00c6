// The graphics output, as far as this image describes it: not at all, and it says so.

#include "kernel/efi/framebuffer.h"

#include "kernel/efi/efi-globals.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/protocol/graphics-output.h"
#include "platform/efi/status.h"

efi_status configure_framebuffer(display_info*, uint8_t*) {
  efi_boot_services* bs = efi_system_table_ptr->BootServices;
  size_t count = 0;
  efi_handle* handles = nullptr;
  efi_status s = bs->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles);
  if (handles)
    bs->FreePool(handles);
  if (s != EFI_SUCCESS)
    return s;
  if (count == 0)
    return EFI_NOT_FOUND;
  stub_log("\0013ERROR: Graphics output is not described to the kernel: not supported by this image\n");
  return EFI_UNSUPPORTED;
}
