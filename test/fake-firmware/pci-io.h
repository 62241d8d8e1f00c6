#pragma once
// PCI functions with the PCI I/O protocol: a 256-byte configuration space read through
// Pci.Read with the firmware's width and bounds rules. Only configuration reads are modelled:
// Pci.Write answers EFI_UNSUPPORTED and the other members stay null.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/efi/protocol/pci-io.h"
#include "test/fake-firmware/handles.h"

struct fake_pci_device {
  efi_pci_io_protocol proto{};  // first: the protocol pointer is the wrapper's address
  std::array<uint8_t, 256> config{};
  efi_status read_status = EFI_SUCCESS;  // Pci.Read answers this instead when it is not EFI_SUCCESS
  size_t config_reads = 0;

  fake_pci_device(uint16_t vendor_id, uint16_t device_id);
  fake_pci_device(const fake_pci_device&) = delete;
  fake_pci_device& operator=(const fake_pci_device&) = delete;

  // Registers the protocol on the device's own handle (its address) and returns the handle.
  efi_handle install(fake_handles& handles);
  // The same on the handle database installed in fw.
  efi_handle install(fake_firmware& fw) { return install(fw.handle_database()); }
};
