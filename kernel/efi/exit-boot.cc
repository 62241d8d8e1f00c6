// Leaving the firmware. Once ExitBootServices has been called, even a failed call may have torn
// boot services down: only GetMemoryMap and ExitBootServices may follow, so any failure from
// there on stops the processor instead of printing or leaving the image.

#include "kernel/efi/exit-boot.h"

#include "kernel/decompressor/physical-memory.h"
#include "kernel/efi/e820.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/efi-owner.h"
#include "kernel/efi/halt.h"
#include "kernel/efi/stub-log.h"
#include "kernel/efi/stub-options.h"
#include "kernel/efi/unaccepted-memory.h"
#include "platform/efi/protocol/pci-io.h"
#include "platform/efi/status.h"

namespace {

constexpr uint32_t PCI_CLASS_OFFSET = 0x0a;
constexpr uint32_t PCI_COMMAND_OFFSET = 0x04;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;

uint32_t low_half(uint64_t value) {
  return static_cast<uint32_t>(value);
}
uint32_t high_half(uint64_t value) {
  return static_cast<uint32_t>(value >> 32);
}

efi_pci_io_protocol* pci_io_of(efi_handle handle) {
  void* found = nullptr;
  if (efi_handle_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &found) != EFI_SUCCESS)
    return nullptr;
  return static_cast<efi_pci_io_protocol*>(found);
}

bool read_config_word(efi_pci_io_protocol* pci, uint32_t offset, uint16_t* out_value) {
  uint16_t value = 0;
  if (efi_pci_config(pci, false, EfiPciIoWidthUint16, offset, 1, &value) != EFI_SUCCESS)
    return false;
  *out_value = value;
  return true;
}

// The map taken again into the same buffer after a stale-key answer.
bool refetch_into(memory_map_record* map) {
  size_t size = map->buffer_size;
  size_t key = 0;
  size_t descriptor_size = 0;
  uint32_t version = 0;
  efi_status s = efi_get_memory_map(&size, reinterpret_cast<efi_memory_descriptor*>(memory_map_descriptors(map)), &key,
                                    &descriptor_size, &version);
  if (s != EFI_SUCCESS || !memory_descriptor_size_ok(descriptor_size) || size > map->buffer_size)
    return false;
  map->map_size = size;
  map->descriptor_size = descriptor_size;
  map->descriptor_version = version;
  map->map_key = key;
  return true;
}

}  // namespace

void disable_pci_bus_masters() {
  size_t count = 0;
  pool_ptr<efi_handle> handles;
  if (handles_by_protocol(EFI_PCI_IO_PROTOCOL_GUID, &count, &handles) != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to locate PCI I/O handles\n");
    return;
  }
  efi_handle* raw = handles.get();

  // Drivers stop their devices' DMA when disconnected; the display keeps its driver so the
  // console stays.
  for (size_t i = 0; i < count; i++) {
    efi_pci_io_protocol* pci = pci_io_of(raw[i]);
    if (!pci)
      continue;
    size_t segment = 0;
    size_t bus = 0;
    size_t device = 0;
    size_t function = 0;
    if (efi_pci_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
      continue;
    uint16_t class_word = 0;
    if (!read_config_word(pci, PCI_CLASS_OFFSET, &class_word) || class_word == PCI_CLASS_DISPLAY_VGA)
      continue;
    efi_disconnect_controller(raw[i]);
  }

  // Bridges forward their devices' DMA; without bus mastering they forward none.
  for (size_t i = 0; i < count; i++) {
    efi_pci_io_protocol* pci = pci_io_of(raw[i]);
    uint16_t class_word = 0;
    if (!pci || !read_config_word(pci, PCI_CLASS_OFFSET, &class_word) || class_word != PCI_CLASS_BRIDGE_PCI)
      continue;
    uint16_t command = 0;
    if (!read_config_word(pci, PCI_COMMAND_OFFSET, &command) || (command & PCI_COMMAND_BUS_MASTER) == 0)
      continue;
    command = static_cast<uint16_t>(command & ~PCI_COMMAND_BUS_MASTER);
    if (efi_pci_config(pci, true, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) != EFI_SUCCESS)
      stub_log("\0013ERROR: Failed to disable PCI busmastering\n");
  }
}

efi_status fill_handoff_on_exit(memory_map_record* map, exit_boot_context* context) {
  uint64_t table = reinterpret_cast<uintptr_t>(efi_state.system_table);
  uint64_t descriptors = reinterpret_cast<uintptr_t>(memory_map_descriptors(map));
  // The fields are 32 bits wide; a value cut short would name the wrong map.
  if (map->descriptor_size > UINT32_MAX || map->map_size > UINT32_MAX)
    return EFI_BUFFER_TOO_SMALL;
  efi_handoff_info* h = context->handoff;
  h->loader_signature = efi_state.firmware_is_32bit ? EFI_LOADER_SIGNATURE_32 : EFI_LOADER_SIGNATURE_64;
  h->system_table_address = low_half(table);
  h->system_table_address_high = high_half(table);
  h->memory_descriptor_size = static_cast<uint32_t>(map->descriptor_size);
  h->memory_descriptor_version = map->descriptor_version;
  h->memory_map_address = low_half(descriptors);
  h->memory_map_address_high = high_half(descriptors);
  h->memory_map_size = static_cast<uint32_t>(map->map_size);
  return EFI_SUCCESS;
}

efi_status leave_boot_services(efi_handle image, exit_boot_context* context, exit_boot_callback callback,
                               memory_map_record** out_map) {
  if (efi_state.stub_options.disable_early_pci_dma)
    disable_pci_bus_masters();
  memory_map_owner owner;
  efi_status s = fetch_memory_map(true, &owner);
  if (s != EFI_SUCCESS)
    return s;
  memory_map_record* map = owner.get();
  s = callback(map, context);
  if (s != EFI_SUCCESS)
    return s;

  // From the first ExitBootServices call on nothing may be freed: the installed map is the
  // kernel proper's, whatever follows.
  static_cast<void>(owner.release());
  s = efi_exit_boot_services(image, map->map_key);
  if (s == EFI_INVALID_PARAMETER) {
    // The map changed since it was taken: once more, into the same buffer.
    if (!refetch_into(map) || callback(map, context) != EFI_SUCCESS)
      halt_without_firmware();
    s = efi_exit_boot_services(image, map->map_key);
  }
  if (s != EFI_SUCCESS)
    halt_without_firmware();
  *out_map = map;
  return EFI_SUCCESS;
}

efi_status exit_boot(efi_handle image, boot_param_page* page) {
  memory_map_owner map;
  efi_status s = fetch_memory_map(false, &map);
  if (s != EFI_SUCCESS)
    return s;

  uint64_t count = memory_map_view_of(map.get()).count();
  uint64_t node_size = e820_node_size_for(count);
  pool_ptr<extra_data_node> node;
  if (node_size != 0) {
    s = pool_allocate(EfiLoaderData, node_size, &node);
    if (s != EFI_SUCCESS)
      return s;
  }
  s = install_unaccepted_table(count, map.get());
  if (s != EFI_SUCCESS)
    return s;
  map.reset();

  // The page is page-aligned, so its handoff block at 0x1c0 is aligned too.
  auto* handoff =
      reinterpret_cast<efi_handoff_info*>(reinterpret_cast<uint8_t*>(page) + offsetof(boot_param_page, efi_handoff));
  exit_boot_context context{page, handoff};
  memory_map_record* final_map = nullptr;
  s = leave_boot_services(image, &context, fill_handoff_on_exit, &final_map);
  if (s != EFI_SUCCESS)
    return s;
  // Boot services are gone: the node is the kernel proper's now, and nothing may be freed.
  extra_data_node* e820_node = node.release();

  const efi_handoff_info& h = page->efi_handoff;
  uint64_t descriptors = (uint64_t{h.memory_map_address_high} << 32) | h.memory_map_address;
  memory_map_view view{static_cast<const uint8_t*>(physical_to_pointer(descriptors)), h.memory_map_size,
                       h.memory_descriptor_size};
  if (e820_from_memory_map(view, page, e820_node, node_size) != EFI_SUCCESS)
    halt_without_firmware();
  return EFI_SUCCESS;
}
