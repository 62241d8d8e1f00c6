// The paging depth at the jump into the kernel proper. No switch code is prepared: a boot that
// would need a change of depth stops while it can still say so.

#include "kernel/efi/paging-switch.h"

#include "kernel/decompressor/paging-levels.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/status.h"

int wanted_paging_levels() {
  return cpu_has_la57() && !efi_state.stub_options.no5lvl ? 5 : 4;
}

efi_status paging_depth_reachable() {
  int wanted = wanted_paging_levels();
  if (wanted == current_paging_levels())
    return EFI_SUCCESS;
  stub_log("\0013ERROR: Switching to %d-level paging is not supported by this image\n", wanted);
  return EFI_UNSUPPORTED;
}
