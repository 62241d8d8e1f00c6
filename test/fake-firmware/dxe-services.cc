#include "test/fake-firmware/dxe-services.h"

#include <cstdio>
#include <cstdlib>

namespace {

fake_kernel_dxe_services* active_dxe = nullptr;

fake_kernel_dxe_services& dxe() {
  if (!active_dxe) {
    std::fprintf(stderr, "DXE service called without fake_kernel_dxe_services\n");
    std::abort();
  }
  return *active_dxe;
}

efi_status EFIAPI get_memory_space_descriptor(efi_physical_address base, efi_gcd_memory_space_descriptor* out) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_kernel_dxe_services& d = dxe();
  d.descriptor_calls++;
  for (const auto& space : d.spaces) {
    if (base >= space.BaseAddress && base - space.BaseAddress < space.Length) {
      *out = space;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

efi_status EFIAPI set_memory_space_attributes(efi_physical_address base, uint64_t length, uint64_t attributes) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_kernel_dxe_services& d = dxe();
  d.sets.push_back({base, length, attributes});
  return d.set_status;
}

}  // namespace

fake_kernel_dxe_services::fake_kernel_dxe_services(fake_firmware& firmware) {
  table.Hdr.Signature = EFI_DXE_SERVICES_SIGNATURE;
  table.GetMemorySpaceDescriptor = get_memory_space_descriptor;
  table.SetMemorySpaceAttributes = set_memory_space_attributes;
  firmware.boot_services.InstallConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, &table);
  active_dxe = this;
}

fake_kernel_dxe_services::~fake_kernel_dxe_services() {
  active_dxe = nullptr;
}
