#pragma once
// Points the kernel image's efi_system_table_ptr at a fake firmware for one scope and restores
// what was there before. Only the kernel's test programs include this; the fake firmware knows
// no deliverable.

#include "kernel/efi/efi-globals.h"
#include "test/fake-firmware/firmware.h"

class kernel_binding {
 public:
  explicit kernel_binding(fake_firmware& fw) : saved_(efi_system_table_ptr) { efi_system_table_ptr = &fw.system_table; }
  ~kernel_binding() { efi_system_table_ptr = saved_; }
  kernel_binding(const kernel_binding&) = delete;
  kernel_binding& operator=(const kernel_binding&) = delete;

 private:
  efi_system_table* saved_;
};
