#pragma once
// The option ROMs of the PCI devices, as the firmware holds them in memory, handed to the
// kernel proper as extra-data nodes: it cannot read them from the firmware later.

#include "platform/boot-params.h"

inline constexpr uint64_t OPTION_ROM_SIZE_MAX = 0x1000000;  // 16 MiB

// Appends one type-3 node (pci_rom_record and the ROM bytes, in a loader-data pool block the
// kernel proper keeps) per device with a ROM, in handle order, after the nodes already chained.
// A device whose ROM or identity cannot be read is left out; nothing here fails the boot.
void option_roms_attach(boot_param_page* page);
