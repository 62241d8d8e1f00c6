// Unaccepted memory is refused before the exit, where the refusal can still be printed.

#include "kernel/efi/unaccepted-memory.h"

#include "kernel/efi/efi-calls.h"
#include "kernel/efi/halt.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/status.h"

efi_status install_unaccepted_table(uint64_t descriptor_count, const memory_map_record* map) {
  bool present = firmware_config_table(UNACCEPTED_MEMORY_TABLE_GUID) != nullptr;
  memory_map_view view = memory_map_view_of(map);
  uint64_t count = descriptor_count < view.count() ? descriptor_count : view.count();
  for (uint64_t i = 0; i < count && !present; i++)
    present = view.at(i).Type == EfiUnacceptedMemoryType;
  if (!present)
    return EFI_SUCCESS;
  stub_log("\0013ERROR: Unaccepted memory is not supported by this image\n");
  return EFI_UNSUPPORTED;
}

void note_unaccepted_range(uint64_t, uint64_t) {
  // Memory the kernel proper may not touch, and that nothing here can accept.
  halt_without_firmware();
}
