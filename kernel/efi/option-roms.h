#pragma once
// PCI option ROMs for the kernel proper. This image passes none on yet: where a device holds a
// ROM image, it says so, and the boot goes on.

#include "platform/boot-params.h"

// Without PCI functions that hold a ROM image, nothing. Otherwise "PCI option ROMs are not
// passed to the kernel: not supported by this image".
void record_pci_option_roms(boot_param_page* page);
