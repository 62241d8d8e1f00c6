#include "test/fake-firmware/firmware.h"

#include "src/boot/util.h"

fake_firmware::fake_firmware() {
  boot_services.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  boot_services.Hdr.HeaderSize = sizeof(efi_boot_services);
  runtime_services.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  runtime_services.Hdr.HeaderSize = sizeof(efi_runtime_services);
  system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table.Hdr.HeaderSize = sizeof(efi_system_table);
  system_table.BootServices = &boot_services;
  system_table.RuntimeServices = &runtime_services;
}

fake_firmware_scope::fake_firmware_scope(fake_firmware& fw) : saved_st_(ST), saved_bs_(BS), saved_rt_(RT) {
  ST = &fw.system_table;
  BS = &fw.boot_services;
  RT = &fw.runtime_services;
}

fake_firmware_scope::~fake_firmware_scope() {
  ST = saved_st_;
  BS = saved_bs_;
  RT = saved_rt_;
}
