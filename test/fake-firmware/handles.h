#pragma once
// A handle and protocol database: HandleProtocol, LocateProtocol, LocateHandleBuffer,
// LocateDevicePath with the firmware's longest-prefix rule over the device paths installed on
// handles, and installing and removing protocols on new or existing handles.

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "platform/efi/device-path.h"
#include "test/fake-firmware/firmware.h"

struct fake_handles {
  struct entry {
    efi_handle handle;
    efi_guid protocol;
    void* interface;
  };
  std::vector<entry> entries;                   // in installation order: LocateProtocol finds the first
  std::list<std::vector<uint8_t>> owned_paths;  // device paths installed by add_device_path
  size_t locate_device_path_calls = 0;
  // LocateHandleBuffer answers with this status instead when it is not EFI_SUCCESS.
  efi_status locate_handle_buffer_failure = EFI_SUCCESS;

  // InstallMultipleProtocolInterfaces and UninstallMultipleProtocolInterfaces: handles made for
  // a null *handle are the addresses of these.
  std::list<uint8_t> created_handles;
  size_t install_multiple_calls = 0;
  size_t uninstall_multiple_calls = 0;
  // InstallMultipleProtocolInterfaces answers with this status, installing nothing, when it is
  // not EFI_SUCCESS.
  efi_status install_multiple_failure = EFI_SUCCESS;
  // UninstallMultipleProtocolInterfaces refuses a list naming this protocol with
  // EFI_ACCESS_DENIED, removing nothing, as when a driver holds it open.
  std::optional<efi_guid> refuse_uninstall_of;

  fake_handles() = default;
  // Installs at once; when it goes, the handle database installed before answers again.
  explicit fake_handles(fake_firmware& fw);
  fake_handles(const fake_handles&) = delete;
  fake_handles& operator=(const fake_handles&) = delete;
  void install(fake_firmware& fw);
  ~fake_handles();
  // The firmware it was installed in: protocol pieces on these handles allocate from it.
  fake_firmware& firmware() const { return *fw_; }

  void add(efi_handle handle, const efi_guid& protocol, void* interface);
  void* find(efi_handle handle, const efi_guid& protocol) const;

  // Installs a copy of the path bytes as the handle's device path protocol and returns it.
  efi_device_path_protocol* add_device_path(efi_handle handle, std::vector<uint8_t> path);

  // A new handle with one protocol; install() adds more or replaces one, uninstall() removes it.
  efi_handle add(const efi_guid& protocol, void* interface);
  void install(efi_handle handle, const efi_guid& protocol, void* interface);
  void uninstall(efi_handle handle, const efi_guid& protocol);
  // Replaces the handle's device path protocol with a copy of the path (its end node included).
  void set_device_path(efi_handle handle, const std::vector<uint8_t>& path);
  void* interface_of(efi_handle handle, const efi_guid& protocol) const { return find(handle, protocol); }

  // LocateDevicePath answers this instead of searching when it is not EFI_SUCCESS.
  efi_status locate_device_path_status = EFI_SUCCESS;
  // Every protocol GUID LocateProtocol was asked for, in order.
  std::vector<efi_guid> located;

 private:
  fake_firmware* fw_ = nullptr;
  // Set by the installing constructor: what to put back when this piece goes.
  struct earlier {
    fake_handles* active;
    efi_boot_services services;
  };
  std::optional<earlier> earlier_;
};

// A device path from its nodes' bytes: each node {type, subtype, data}, the end node appended.
std::vector<uint8_t> fake_device_path(const std::vector<std::vector<uint8_t>>& nodes);
// A media file-path node's bytes ({type, subtype, data}) for the text.
std::vector<uint8_t> fake_file_path_node(const std::u16string& text);
