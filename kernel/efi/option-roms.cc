// PCI option ROMs as extra-data nodes.

#include "kernel/efi/option-roms.h"

#include <utility>

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-owner.h"
#include "kernel/efi/extra-data-chain.h"
#include "kernel/efi/stub-log.h"
#include "platform/efi/protocol/pci-io.h"
#include "platform/efi/status.h"

namespace {

constexpr size_t ROM_NODE_FIXED = sizeof(extra_data_node) + sizeof(pci_rom_record);
static_assert(ROM_NODE_FIXED == 64);

// The node of one device, in *out_node; false when the device has none or it cannot be read.
bool rom_node_of(efi_handle handle, pool_ptr<extra_data_node>* out_node) {
  void* found = nullptr;
  if (efi_handle_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &found) != EFI_SUCCESS || !found)
    return false;
  auto* pci = static_cast<efi_pci_io_protocol*>(found);
  uint64_t size = 0;
  const void* image = nullptr;
  efi_pci_rom(pci, &size, &image);
  if (size == 0 || size > OPTION_ROM_SIZE_MAX || !image)
    return false;

  void* block = nullptr;
  if (efi_allocate_pool(EfiLoaderData, ROM_NODE_FIXED + size, &block) != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to allocate memory for 'rom'\n");
    return false;
  }
  pool_ptr<extra_data_node> node{static_cast<extra_data_node*>(block)};
  boot_memset(block, 0, ROM_NODE_FIXED);
  node.get()->type = EXTRA_DATA_PCI_ROM;
  node.get()->length = static_cast<uint32_t>(sizeof(pci_rom_record) + size);
  auto* rom = reinterpret_cast<pci_rom_record*>(node.get() + 1);
  rom->rom_size = size;

  if (efi_pci_config(pci, false, EfiPciIoWidthUint16, PCI_VENDOR_ID_OFFSET, 1, &rom->vendor) != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to read rom->vendor\n");
    return false;
  }
  if (efi_pci_config(pci, false, EfiPciIoWidthUint16, PCI_DEVICE_ID_OFFSET, 1, &rom->devid) != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to read rom->devid\n");
    return false;
  }
  size_t segment = 0;
  size_t bus = 0;
  size_t device = 0;
  size_t function = 0;
  if (efi_pci_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS)
    return false;
  rom->segment = segment;
  rom->bus = bus;
  rom->device = device;
  rom->function = function;
  boot_memcpy(rom + 1, image, size);
  *out_node = std::move(node);
  return true;
}

}  // namespace

void option_roms_attach(boot_param_page* page) {
  size_t count = 0;
  efi_handle* raw = nullptr;
  efi_status s = efi_locate_handle_buffer(EFI_PCI_IO_PROTOCOL_GUID, &count, &raw);
  // Adopted first: a buffer that came back with a failure is freed as well.
  pool_ptr<efi_handle> handles{raw};
  if (s != EFI_SUCCESS)
    return;
  extra_data_node* tail = extra_data_chain_tail(page);
  for (size_t i = 0; i < count; i++) {
    pool_ptr<extra_data_node> node;
    if (!rom_node_of(handles.get()[i], &node))
      continue;
    // The node belongs to the kernel proper from here on.
    extra_data_node* linked = node.release();
    extra_data_chain_link(page, tail, linked);
    tail = linked;
  }
}
