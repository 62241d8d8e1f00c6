// PCI option ROMs for the kernel proper; this image passes none on yet.

#include "kernel/efi/option-roms.h"

#include "kernel/efi/efi-calls.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/protocol/pci-io.h"
#include "platform/efi/status.h"

namespace {

// Larger images are no option ROMs a kernel would take.
constexpr uint64_t OPTION_ROM_SIZE_MAX = 0x1000000;

}  // namespace

void record_pci_option_roms(boot_param_page*) {
  size_t count = 0;
  efi_handle* handles = nullptr;
  efi_status s = efi_locate_handle_buffer(EFI_PCI_IO_PROTOCOL_GUID, &count, &handles);
  bool rom_found = false;
  for (size_t i = 0; s == EFI_SUCCESS && i < count && !rom_found; i++) {
    void* found = nullptr;
    if (efi_handle_protocol(handles[i], EFI_PCI_IO_PROTOCOL_GUID, &found) != EFI_SUCCESS || !found)
      continue;
    const auto* pci = static_cast<const efi_pci_io_protocol*>(found);
    rom_found = pci->RomSize != 0 && pci->RomSize <= OPTION_ROM_SIZE_MAX && pci->RomImage;
  }
  if (handles)
    efi_free_pool(handles);
  if (rom_found)
    stub_log("\0013ERROR: PCI option ROMs are not passed to the kernel: not supported by this image\n");
}
