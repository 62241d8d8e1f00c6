// Console detection: the serial port behind the firmware's text output, a lone VirtIO console,
// and the text/graphics switch.

#include "src/boot/console.h"

#include "platform/efi/protocol/pci-io.h"
#include "platform/efi/protocol/simple-text-output.h"
#include "src/boot/device-path-util.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"

efi_status serial_port_index_from_device_path(const efi_device_path_protocol* path, uint32_t* out_index) {
  stub_assert(path);
  device_path_walker walker = device_path_walk(path);
  // A malformed node ends the walk like the end node does: there is no UART beyond it we could trust.
  while (const efi_device_path_protocol* node = device_path_walker_next(&walker)) {
    if (node->Type != ACPI_DEVICE_PATH || node->SubType != ACPI_DP ||
        efi_device_path_node_length(*node) < sizeof(efi_acpi_hid_device_path))
      continue;
    efi_acpi_hid_device_path acpi{};
    memcpy_internal(&acpi, node, sizeof(acpi));
    if (acpi.HID != EISA_PNP0501)
      continue;
    *out_index = acpi.UID;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

static efi_device_path_protocol* handle_device_path(efi_handle handle) {
  efi_device_path_protocol* path = nullptr;
  if (BS->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&path)) != EFI_SUCCESS)
    return nullptr;
  return path;
}

// The path's text for the log; a path that cannot be rendered shows as empty.
static pool_ptr<char16_t> device_path_text_or_empty(const efi_device_path_protocol* path) {
  pool_ptr<char16_t> text;
  if (device_path_to_str(path, &text) != EFI_SUCCESS || !text)
    return pool_ptr<char16_t>{xcopy_str16_n(u"", 0)};
  return text;
}

static efi_status find_serial_text_output_index(uint32_t* out_index) {
  log_debug(EFI_SUCCESS, "ConOut handle has no device path, enumerating text output handles...");
  size_t n_handles = 0;
  efi_handle* raw_handles = nullptr;
  efi_status s =
      BS->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, nullptr, &n_handles, &raw_handles);
  pool_ptr<efi_handle> handles{raw_handles};
  if (s != EFI_SUCCESS)
    return log_debug(EFI_NOT_FOUND, "Failed to enumerate text output handles.");

  bool found = false;
  uint32_t found_index = 0;
  for (size_t i = 0; i < n_handles; i++) {
    efi_device_path_protocol* path = handle_device_path(handles.get()[i]);
    if (!path)
      continue;
    pool_ptr<char16_t> text = device_path_text_or_empty(path);
    log_debug(EFI_SUCCESS, "Text output handle %zu device path: %ls", i, text.get());
    uint32_t index = 0;
    if (serial_port_index_from_device_path(path, &index) != EFI_SUCCESS)
      continue;
    log_debug(EFI_SUCCESS, "Text output handle %zu is a serial console (port index %u).", i, index);
    if (found && index != found_index)
      return log_debug(EFI_NOT_FOUND,
                       "Multiple serial consoles with different port indices found, cannot determine which one "
                       "to use.");
    found = true;
    found_index = index;
  }
  if (!found)
    return log_debug(EFI_NOT_FOUND, "No serial console found among text output handles.");
  *out_index = found_index;
  return EFI_SUCCESS;
}

efi_status find_serial_console_index(uint32_t* out_index) {
  efi_device_path_protocol* path = handle_device_path(ST->ConsoleOutHandle);
  if (!path)
    return find_serial_text_output_index(out_index);

  {
    pool_ptr<char16_t> text = device_path_text_or_empty(path);
    log_debug(EFI_SUCCESS, "ConOut device path: %ls", text.get());
  }
  uint32_t index = 0;
  // ConOut's own path decides: the other text outputs may be consoles ConOut does not write to.
  if (serial_port_index_from_device_path(path, &index) != EFI_SUCCESS)
    return log_debug(EFI_NOT_FOUND, "ConOut device path does not contain a PNP0501 UART node.");
  log_debug(EFI_SUCCESS, "ConOut is a serial console (port index %u).", index);
  *out_index = index;
  return EFI_SUCCESS;
}

bool has_virtio_console_pci_device() {
  size_t n_handles = 0;
  efi_handle* raw_handles = nullptr;
  efi_status s = BS->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &n_handles, &raw_handles);
  pool_ptr<efi_handle> handles{raw_handles};
  if (s != EFI_SUCCESS) {
    log_debug(s, "Failed to locate PCI I/O protocol handles, assuming no VirtIO console: %m");
    return false;
  }
  if (n_handles == 0) {
    log_debug(EFI_SUCCESS, "No PCI devices found, not scanning for VirtIO console.");
    return false;
  }

  log_debug(EFI_SUCCESS, "Found %zu PCI devices, scanning for VirtIO console...", n_handles);
  size_t n_consoles = 0;
  for (size_t i = 0; i < n_handles; i++) {
    efi_pci_io_protocol* pci = nullptr;
    if (BS->HandleProtocol(handles.get()[i], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&pci)) !=
            EFI_SUCCESS ||
        !pci)
      continue;
    // Vendor id and device id are the first two 16-bit registers of configuration space.
    uint16_t ids[2] = {};
    if (pci->Pci.Read(pci, EfiPciIoWidthUint16, PCI_VENDOR_ID_OFFSET, 2, ids) != EFI_SUCCESS)
      continue;
    log_debug(EFI_SUCCESS, "PCI device %zu: vendor=%04x device=%04x", i, ids[0], ids[1]);
    if (ids[0] != VIRTIO_PCI_VENDOR_ID || ids[1] != VIRTIO_CONSOLE_PCI_DEVICE_ID)
      continue;
    // With two candidates there is no telling which one the firmware writes to.
    if (++n_consoles > 1) {
      log_debug(EFI_SUCCESS,
                "There is more than one VirtIO console PCI device, cannot determine which one is the console.");
      return false;
    }
  }
  if (n_consoles == 0) {
    log_debug(EFI_SUCCESS, "No VirtIO console PCI device found.");
    return false;
  }
  log_debug(EFI_SUCCESS, "Found exactly one VirtIO console PCI device.");
  return true;
}

efi_status console_switch_mode(efi_console_control_screen_mode mode) {
  efi_console_control_protocol* control = nullptr;
  efi_status s = BS->LocateProtocol(&EFI_CONSOLE_CONTROL_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&control));
  // Most firmware has no console-control protocol: its screen needs no switching.
  if (s == EFI_NOT_FOUND || (s == EFI_SUCCESS && !control))
    return EFI_SUCCESS;
  if (s != EFI_SUCCESS)
    return s;

  efi_console_control_screen_mode current = EfiConsoleControlScreenText;
  bool graphics_exists = false;
  bool std_in_locked = false;
  s = control->GetMode(control, &current, &graphics_exists, &std_in_locked);
  if (s != EFI_SUCCESS)
    return s;
  if (current == mode)
    return EFI_SUCCESS;

  // Messages still on the screen get their time before the switch hides them.
  message_pause();
  s = control->SetMode(control, mode);
  // Whatever SetMode did, the text cursor must not blink over the screen.
  if (ST->ConOut)
    ST->ConOut->EnableCursor(ST->ConOut, false);
  return s;
}
