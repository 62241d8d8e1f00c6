#pragma once
// What the firmware's console is: the serial port behind ConOut, a lone VirtIO console, and the
// switch of the screen between text and graphics.

#include <cstdint>

#include "platform/efi/device-path.h"
#include "platform/efi/protocol/console-control.h"
#include "platform/efi/status.h"

// A VirtIO console PCI function; no other device id counts.
constexpr uint16_t VIRTIO_PCI_VENDOR_ID = 0x1af4;
constexpr uint16_t VIRTIO_CONSOLE_PCI_DEVICE_ID = 0x1003;

// The UID of the first ACPI node of `path` whose HID is a 16550 UART (PNP0501) and that is long
// enough to hold it. EFI_NOT_FOUND when the path ends, or turns out malformed, before one.
efi_status serial_port_index_from_device_path(const efi_device_path_protocol* path, uint32_t* out_index);

// The port index of the serial console: from ConOut's device path when it has one, else the one
// index all serial text-output handles agree on. EFI_NOT_FOUND otherwise. Logs at debug level.
efi_status find_serial_console_index(uint32_t* out_index);

// True when exactly one PCI function is a VirtIO console. Logs at debug level.
bool has_virtio_console_pci_device();

// Switches the screen to `mode` through the console-control protocol, after the message pause.
// Success when the firmware has no such protocol or the screen is already in that mode; else the
// status of GetMode or SetMode.
efi_status console_switch_mode(efi_console_control_screen_mode mode);
