#pragma once
// The DXE services table of the kernel-side fake firmware, installed as a configuration table:
// a list of memory-space descriptors answering GetMemorySpaceDescriptor, and every
// SetMemorySpaceAttributes call recorded.

#include <cstdint>
#include <vector>

#include "platform/efi/dxe-services.h"
#include "platform/efi/status.h"
#include "test/fake-firmware/firmware.h"

struct fake_kernel_dxe_services {
  explicit fake_kernel_dxe_services(fake_firmware& firmware);
  fake_kernel_dxe_services(const fake_kernel_dxe_services&) = delete;
  fake_kernel_dxe_services& operator=(const fake_kernel_dxe_services&) = delete;
  ~fake_kernel_dxe_services();

  efi_dxe_services_table table{};
  std::vector<efi_gcd_memory_space_descriptor> spaces;

  struct set_call {
    uint64_t base;
    uint64_t length;
    uint64_t attributes;

    bool operator==(const set_call&) const = default;
  };
  std::vector<set_call> sets;
  efi_status set_status = EFI_SUCCESS;
  int descriptor_calls = 0;
};
