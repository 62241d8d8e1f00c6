#pragma once
// The firmware most tests of the kernel image's EFI side run against: the one fake firmware with
// pool memory and configuration tables installed, under the names those tests use.

#include <cstdint>
#include <map>
#include <string>

#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/memory.h"

struct fake_kernel_firmware : fake_firmware {
  fake_memory pool_memory;
  fake_config_tables tables;

  // The pool's live blocks with their memory types, and its failure countdown (see fake_memory).
  std::map<void*, efi_memory_type>& pool_blocks = pool_memory.pool_blocks;
  int& fail_pool_after = pool_memory.fail_pool_after;
  // InstallConfigurationTable answers this when set.
  efi_status& install_table_status = tables.install_status;

  fake_kernel_firmware() {
    pool_memory.install(*this);
    tables.install(*this);
  }

  // The table installed under guid, null when none.
  void* configuration_table(const efi_guid& guid) const { return tables.find(guid); }
};
