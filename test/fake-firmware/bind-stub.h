#pragma once
// Points the stub's ST/BS/RT at a fake firmware for one scope and restores what was there
// before. Only the stub's test programs include this; the fake firmware knows no deliverable.

#include "src/boot/util.h"
#include "test/fake-firmware/firmware.h"

class stub_binding {
 public:
  explicit stub_binding(fake_firmware& fw) : saved_st_(ST), saved_bs_(BS), saved_rt_(RT) {
    ST = &fw.system_table;
    BS = fw.system_table.BootServices;
    RT = fw.system_table.RuntimeServices;
  }
  ~stub_binding() {
    ST = saved_st_;
    BS = saved_bs_;
    RT = saved_rt_;
  }
  stub_binding(const stub_binding&) = delete;
  stub_binding& operator=(const stub_binding&) = delete;

 private:
  efi_system_table* saved_st_;
  efi_boot_services* saved_bs_;
  efi_runtime_services* saved_rt_;
};
