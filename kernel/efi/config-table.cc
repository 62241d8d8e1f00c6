// Configuration tables are walked in the live system table's own layout.

#include "kernel/efi/config-table.h"

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-globals.h"
#include "platform/efi/system-table.h"

namespace {

// The 32-bit system table: entry count and array pointer at 0x40 and 0x44; each entry is the
// GUID and a 4-byte table address.
constexpr size_t TABLE_COUNT_OFFSET_32 = 0x40;
constexpr size_t TABLE_ARRAY_OFFSET_32 = 0x44;
constexpr size_t TABLE_ENTRY_SIZE_32 = 20;

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  boot_memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void* firmware_config_table(const efi_guid& guid) {
  const efi_system_table* st = efi_system_table_ptr;
  if (firmware_is_64bit) {
    for (size_t i = 0; i < st->NumberOfTableEntries; i++) {
      const efi_configuration_table& entry = st->ConfigurationTable[i];
      if (mem_differs(&entry.VendorGuid, &guid, sizeof guid) == 0)
        return entry.VendorTable;
    }
    return nullptr;
  }
  const uint8_t* table = reinterpret_cast<const uint8_t*>(st);
  uint32_t count = read_u32(table + TABLE_COUNT_OFFSET_32);
  const uint8_t* entries = reinterpret_cast<const uint8_t*>(uintptr_t{read_u32(table + TABLE_ARRAY_OFFSET_32)});
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* entry = entries + size_t{i} * TABLE_ENTRY_SIZE_32;
    if (mem_differs(entry, &guid, sizeof guid) == 0)
      return reinterpret_cast<void*>(uintptr_t{read_u32(entry + sizeof guid)});
  }
  return nullptr;
}
