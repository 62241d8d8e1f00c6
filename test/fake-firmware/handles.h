#pragma once
// A handle and protocol database: HandleProtocol, LocateProtocol, LocateHandleBuffer,
// LocateDevicePath with the firmware's longest-prefix rule over the device paths installed on
// handles, and installing and removing protocols on new or existing handles.

#include <cstdint>
#include <list>
#include <optional>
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

  void install(fake_firmware& fw);
  ~fake_handles();
  // The firmware it was installed in: protocol pieces on these handles allocate from it.
  fake_firmware& firmware() const { return *fw_; }

  void add(efi_handle handle, const efi_guid& protocol, void* interface);
  void* find(efi_handle handle, const efi_guid& protocol) const;

  // Installs a copy of the path bytes as the handle's device path protocol and returns it.
  efi_device_path_protocol* add_device_path(efi_handle handle, std::vector<uint8_t> path);

 private:
  fake_firmware* fw_ = nullptr;
};
