#pragma once
// The end of the firmware's boot services: the final memory map, the exit with its one retry for
// a stale map key, the firmware facts for the kernel proper and the e820 table.

#include <cstdint>

#include "kernel/efi/memory-map.h"
#include "platform/boot-params.h"
#include "platform/efi/types.h"

// What the exit callback fills.
struct exit_boot_context {
  boot_param_page* page;
  efi_handoff_info* handoff;
};
// Runs on the final map just before each ExitBootServices call; it may not call the firmware.
using exit_boot_callback = efi_status (*)(memory_map_record* map, exit_boot_context* context);

// Takes the final map (installed for the kernel proper), leaves boot services and converts the
// map into the page's e820 table. A returned failure happened while boot services were still
// up; from the first ExitBootServices call on, a failure halts the processor without another
// firmware call.
efi_status exit_boot(efi_handle image, boot_param_page* page);

// Disables PCI bus mastering first when asked to, fetches and installs the final map, runs the
// callback and calls ExitBootServices; a stale map key (EFI_INVALID_PARAMETER) gets one more
// map, callback and call. Returns EFI_SUCCESS once boot services have ended, or a failure from
// before the first ExitBootServices call (the installed map removed and freed again); any failure
// after it halts. *out_map receives the final map on success.
efi_status leave_boot_services(efi_handle image, exit_boot_context* context, exit_boot_callback callback,
                               memory_map_record** out_map);

// The callback of exit_boot: writes efi_handoff_info from the map. EFI_BUFFER_TOO_SMALL when an
// address or size does not fit its fields, else EFI_SUCCESS.
efi_status fill_handoff_on_exit(memory_map_record* map, exit_boot_context* context);

// Disconnects the drivers of PCI functions behind bridges (display controllers excepted) and
// clears the bus-master bit of every PCI-to-PCI bridge. Never stops the exit.
void disable_pci_bus_masters();
