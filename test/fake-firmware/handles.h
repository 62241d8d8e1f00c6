#pragma once
// A handle and protocol database: HandleProtocol, LocateProtocol, and LocateDevicePath with the
// firmware's longest-prefix rule over the device paths installed on handles.

#include <cstdint>
#include <list>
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

  void install(fake_firmware& fw);
  ~fake_handles();

  void add(efi_handle handle, const efi_guid& protocol, void* interface);
  void* find(efi_handle handle, const efi_guid& protocol) const;

  // Installs a copy of the path bytes as the handle's device path protocol and returns it.
  efi_device_path_protocol* add_device_path(efi_handle handle, std::vector<uint8_t> path);
};
