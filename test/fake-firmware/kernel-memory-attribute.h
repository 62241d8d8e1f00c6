#pragma once
// The memory-attribute protocol of the kernel-side fake firmware: every Set and Clear call
// recorded, the protocol's own checks (page-aligned, non-empty, known bits), and injectable
// answers. Installed on a handle of its own.

#include <cstdint>
#include <vector>

#include "platform/efi/protocol/memory-attribute.h"
#include "platform/efi/status.h"
#include "test/fake-firmware/handles.h"

struct fake_kernel_memory_attribute {
  explicit fake_kernel_memory_attribute(fake_kernel_handles& handles);

  struct call {
    char operation;  // 's' set, 'c' clear
    uint64_t base;
    uint64_t length;
    uint64_t attributes;

    bool operator==(const call&) const = default;
  };
  std::vector<call> calls;
  efi_status set_status = EFI_SUCCESS;
  efi_status clear_status = EFI_SUCCESS;
  efi_handle handle = nullptr;
  efi_memory_attribute_protocol* protocol() { return &wrapper_.proto; }

 private:
  struct wrapper {
    efi_memory_attribute_protocol proto;  // first: the protocol pointer is the wrapper's address
    fake_kernel_memory_attribute* fake;
  };
  wrapper wrapper_{};
  static efi_status record(efi_memory_attribute_protocol* self, char operation, uint64_t base, uint64_t length,
                           uint64_t attributes);
  static efi_status EFIAPI get_attributes(efi_memory_attribute_protocol* self, efi_physical_address base,
                                          uint64_t length, uint64_t* attributes);
  static efi_status EFIAPI set_attributes(efi_memory_attribute_protocol* self, efi_physical_address base,
                                          uint64_t length, uint64_t attributes);
  static efi_status EFIAPI clear_attributes(efi_memory_attribute_protocol* self, efi_physical_address base,
                                            uint64_t length, uint64_t attributes);
};
