#pragma once
// The configuration tables of the system table, as a test composes them, and the boot service
// that installs and removes them. Table bytes can be placed in firmware memory that ends at an
// inaccessible page, so code that reads one byte past a table faults at once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/efi/system-table.h"
#include "test/fake-firmware/firmware.h"

struct fake_config_tables {
  std::vector<efi_configuration_table> entries;
  size_t install_calls = 0;
  // InstallConfigurationTable answers this, changing nothing, when it is not EFI_SUCCESS.
  efi_status install_status = EFI_SUCCESS;

  fake_config_tables() = default;
  fake_config_tables(const fake_config_tables&) = delete;
  fake_config_tables& operator=(const fake_config_tables&) = delete;
  ~fake_config_tables();

  // Becomes the system table's configuration table and fills InstallConfigurationTable.
  void install(fake_firmware& fw);

  // Appends an entry, a second one with the same GUID too (the firmware should not, the stub must
  // cope); table may be null.
  void add(const efi_guid& guid, const void* table);
  // The table of the first entry with guid, or null.
  void* find(const efi_guid& guid) const;

  // A copy of bytes whose last byte is followed by an unmapped page; below_4g places it where a
  // 32-bit address can name it. Lives as long as this piece.
  void* place(std::span<const uint8_t> bytes, bool below_4g = false);

  // Points the system table at the entries again after a test changed them directly.
  void sync();

 private:
  fake_firmware* fw_ = nullptr;
  struct mapping {
    void* base;
    size_t size;
  };
  std::vector<mapping> mappings_;
};
