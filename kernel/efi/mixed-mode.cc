// The 64-bit side of mixed mode: where the 32-bit entries arrive, and the state they set up.

#include "kernel/efi/mixed-mode.h"

#include "kernel/efi/efi-globals.h"
#include "kernel/efi/stub-entry.h"
#include "kernel/efi/stub-log.h"

// Zero-initialised data: the entries write both before anything reads them (the handover entry
// after its clear).
alignas(8) uint8_t firmware_call_target[6];
alignas(4096) uint8_t mixed_mode_page_tables[6 * 4096];

void efi_mixed_mode_entry(uint32_t image, uint32_t table, uint32_t page) {
  efi_state.firmware_is_32bit = 1;
  efi_state.system_table = reinterpret_cast<efi_system_table*>(uintptr_t{table});
  // Only some protocols are called in their 32-bit forms (see efi-calls.cc); say what that
  // leaves out rather than let it pass unnoticed.
  if (table != 0)
    stub_log(
        "\0014WARNING: 32-bit firmware: only the loaded-image, LoadFile2, RNG, TCG2, file-system, "
        "device-path-text and PCI I/O protocols are used\n");
  efi_stub_entry(reinterpret_cast<efi_handle>(uintptr_t{image}), reinterpret_cast<efi_system_table*>(uintptr_t{table}),
                 reinterpret_cast<boot_param_page*>(uintptr_t{page}));
}
