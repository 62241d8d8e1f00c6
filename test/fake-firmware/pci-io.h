#pragma once
// PCI functions with the PCI I/O protocol: a 256-byte configuration space read through
// Pci.Read with the firmware's width and bounds rules, the function's location and its option
// ROM as the firmware holds it in memory. Only these are modelled: Pci.Write answers
// EFI_UNSUPPORTED and the other members stay null.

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
  // With read_status set, reads before the n-th (counted from 1) still succeed.
  size_t fail_from_read = 1;
  // GetLocation's answer.
  size_t segment = 0, bus = 0, device = 0, function = 0;
  efi_status location_status = EFI_SUCCESS;
  std::vector<uint8_t> rom;

  // Makes rom the option ROM the protocol names (RomSize and RomImage).
  void set_rom(std::vector<uint8_t> bytes);

  fake_pci_device(uint16_t vendor_id, uint16_t device_id);
  fake_pci_device(const fake_pci_device&) = delete;
  fake_pci_device& operator=(const fake_pci_device&) = delete;

  // Registers the protocol on the device's own handle (its address) and returns the handle.
  efi_handle install(fake_handles& handles);
  // The same on the handle database installed in fw.
  efi_handle install(fake_firmware& fw) { return install(fw.handle_database()); }
};
