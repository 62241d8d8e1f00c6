/*
 * Answers PCI I/O calls from the fields of a fake_pci_device, which the callbacks recover by
 * casting the protocol pointer. The constructor fills in the callbacks and the two IDs, and
 * install publishes the protocol with the device's address as its handle.
 */
#include "test/fake-firmware/pci-io.h"

#include <cstring>
#include <utility>

namespace {

fake_pci_device* device_of(efi_pci_io_protocol* self) {
  return reinterpret_cast<fake_pci_device*>(self);
}

efi_status EFIAPI fake_pci_read(efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint32_t offset,
                                size_t count, void* buffer) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_pci_device* d = device_of(self);
  // Counted before the checks, so a read refused for its arguments also brings fail_from_read
  // closer.
  d->config_reads++;
  if (!buffer || width > EfiPciIoWidthUint64)
    return EFI_INVALID_PARAMETER;
  if (d->read_status != EFI_SUCCESS && d->config_reads >= d->fail_from_read)
    return d->read_status;
  // Width 2 gives 4-byte units: one unit at offset 252 is the last that fits, and 254 is
  // misaligned. Dividing the space by the unit bounds count before it is multiplied, so a huge
  // count cannot overflow.
  size_t unit = size_t{1} << width;
  // Reads stay inside configuration space and are aligned to their width, as the firmware demands.
  if (offset % unit != 0 || count > d->config.size() / unit || offset > d->config.size() - count * unit)
    return EFI_UNSUPPORTED;
  std::memcpy(buffer, d->config.data() + offset, count * unit);
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_pci_write(efi_pci_io_protocol*, efi_pci_io_protocol_width, uint32_t, size_t, void*) {
  FAKE_PROTOCOL_CALL(fake_status);
  return EFI_UNSUPPORTED;
}

efi_status EFIAPI fake_pci_get_location(efi_pci_io_protocol* self, size_t* segment, size_t* bus, size_t* device,
                                        size_t* function) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_pci_device* d = device_of(self);
  if (!segment || !bus || !device || !function)
    return EFI_INVALID_PARAMETER;
  if (d->location_status != EFI_SUCCESS)
    return d->location_status;
  *segment = d->segment;
  *bus = d->bus;
  *device = d->device;
  *function = d->function;
  return EFI_SUCCESS;
}

}  // namespace

fake_pci_device::fake_pci_device(uint16_t vendor_id, uint16_t device_id) {
  // The cast in device_of depends on this.
  static_assert(offsetof(fake_pci_device, proto) == 0);
  proto.Pci.Read = fake_pci_read;
  proto.Pci.Write = fake_pci_write;
  proto.GetLocation = fake_pci_get_location;
  std::memcpy(config.data() + PCI_VENDOR_ID_OFFSET, &vendor_id, sizeof(vendor_id));
  std::memcpy(config.data() + PCI_DEVICE_ID_OFFSET, &device_id, sizeof(device_id));
}

efi_handle fake_pci_device::install(fake_handles& handles) {
  handles.add(this, EFI_PCI_IO_PROTOCOL_GUID, &proto);
  return this;
}

void fake_pci_device::set_rom(std::vector<uint8_t> bytes) {
  rom = std::move(bytes);
  proto.RomSize = rom.size();
  // RomImage points into the vector, so changing the size of rom directly could leave it dangling;
  // replace the contents through this method.
  proto.RomImage = rom.empty() ? nullptr : rom.data();
}
