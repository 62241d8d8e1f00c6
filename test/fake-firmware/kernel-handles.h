#pragma once
// The handle and protocol database of the kernel-side fake firmware: handles carrying protocol
// interfaces and device paths, with HandleProtocol, LocateProtocol, LocateDevicePath and
// LocateHandleBuffer filled into the boot services of a fake_kernel_firmware.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/efi/device-path.h"
#include "platform/efi/status.h"
#include "test/fake-firmware/firmware.h"

struct fake_kernel_handles {
  explicit fake_kernel_handles(fake_firmware& firmware);
  fake_kernel_handles(const fake_kernel_handles&) = delete;
  fake_kernel_handles& operator=(const fake_kernel_handles&) = delete;
  ~fake_kernel_handles();

  // A new handle with one protocol; install() adds more.
  efi_handle add(const efi_guid& protocol, void* interface);
  void install(efi_handle handle, const efi_guid& protocol, void* interface);
  void uninstall(efi_handle handle, const efi_guid& protocol);
  // Installs the device-path protocol with a copy of the path's bytes (its end node included).
  void set_device_path(efi_handle handle, const std::vector<uint8_t>& path);

  // LocateDevicePath answers this instead of searching when set.
  efi_status locate_device_path_status = EFI_SUCCESS;
  // Every protocol GUID LocateProtocol was asked for, in order.
  std::vector<efi_guid> located;

  struct entry {
    std::vector<std::pair<efi_guid, void*>> protocols;
    std::vector<uint8_t> device_path;
  };
  entry* find(efi_handle handle);
  void* interface_of(efi_handle handle, const efi_guid& protocol);
  fake_firmware& firmware() { return firmware_; }

 private:
  fake_firmware& firmware_;
  std::vector<std::unique_ptr<entry>> entries_;
  efi_boot_services previous_;
  fake_kernel_handles* previous_active_;
};

// A device path from its nodes' bytes: each node {type, subtype, data}, the end node appended.
std::vector<uint8_t> fake_device_path(const std::vector<std::vector<uint8_t>>& nodes);
// A media file-path node's bytes ({type, subtype, data}) for the text.
std::vector<uint8_t> fake_file_path_node(const std::u16string& text);
