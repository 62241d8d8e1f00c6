#pragma once
// The tables a fake firmware hands to the code under test. Pieces (memory, console, stall,
// handles, RNG, ...) fill their members; a test composes the pieces it needs.

#include "platform/efi/status.h"
#include "platform/efi/system-table.h"

struct fake_firmware {
  efi_system_table system_table{};
  efi_boot_services boot_services{};
  efi_runtime_services runtime_services{};

  fake_firmware();
  fake_firmware(const fake_firmware&) = delete;
  fake_firmware& operator=(const fake_firmware&) = delete;
};

// Points the stub's ST/BS/RT at a fake for one scope and restores what was there before.
class fake_firmware_scope {
 public:
  explicit fake_firmware_scope(fake_firmware& fw);
  ~fake_firmware_scope();
  fake_firmware_scope(const fake_firmware_scope&) = delete;
  fake_firmware_scope& operator=(const fake_firmware_scope&) = delete;

 private:
  efi_system_table* saved_st_;
  efi_boot_services* saved_bs_;
  efi_runtime_services* saved_rt_;
};
