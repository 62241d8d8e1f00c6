#pragma once
// A handle and protocol database: HandleProtocol and LocateProtocol over registered interfaces.

#include <vector>

#include "test/fake-firmware/firmware.h"

struct fake_handles {
  struct entry {
    efi_handle handle;
    efi_guid protocol;
    void* interface;
  };
  std::vector<entry> entries;  // in installation order: LocateProtocol finds the first

  void install(fake_firmware& fw);
  ~fake_handles();

  void add(efi_handle handle, const efi_guid& protocol, void* interface);
  void* find(efi_handle handle, const efi_guid& protocol) const;
};
