#include "test/fake-firmware/config-tables.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace {

fake_config_tables* active = nullptr;

efi_status EFIAPI fake_install_configuration_table(const efi_guid* guid, void* table) {
  active->install_calls++;
  if (!guid)
    return EFI_INVALID_PARAMETER;
  if (active->install_status != EFI_SUCCESS)
    return active->install_status;
  auto& entries = active->entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!efi_guid_equal(it->VendorGuid, *guid))
      continue;
    if (table)
      it->VendorTable = table;
    else
      entries.erase(it);
    active->sync();
    return EFI_SUCCESS;
  }
  if (!table)
    return EFI_NOT_FOUND;
  entries.push_back({*guid, table});
  active->sync();
  return EFI_SUCCESS;
}

}  // namespace

fake_config_tables::~fake_config_tables() {
  for (const mapping& m : mappings_)
    munmap(m.base, m.size);
  if (active == this)
    active = nullptr;
}

void fake_config_tables::install(fake_firmware& fw) {
  active = this;
  fw_ = &fw;
  fw.boot_services.InstallConfigurationTable = fake_install_configuration_table;
  sync();
}

void fake_config_tables::sync() {
  if (!fw_)
    return;
  fw_->system_table.ConfigurationTable = entries.empty() ? nullptr : entries.data();
  fw_->system_table.NumberOfTableEntries = entries.size();
}

void fake_config_tables::add(const efi_guid& guid, const void* table) {
  // The firmware's type lacks the const; nobody writes through it.
  entries.push_back({guid, const_cast<void*>(table)});
  sync();
}

void* fake_config_tables::find(const efi_guid& guid) const {
  for (const efi_configuration_table& e : entries)
    if (efi_guid_equal(e.VendorGuid, guid))
      return e.VendorTable;
  return nullptr;
}

void* fake_config_tables::place(std::span<const uint8_t> bytes, bool below_4g) {
  size_t data_pages = (bytes.size() + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  if (data_pages == 0)
    data_pages = 1;
  size_t size = (data_pages + 1) * EFI_PAGE_SIZE;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (below_4g ? MAP_32BIT : 0);
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (base == MAP_FAILED)
    std::abort();
  auto* guard = static_cast<uint8_t*>(base) + data_pages * EFI_PAGE_SIZE;
  if (mprotect(guard, EFI_PAGE_SIZE, PROT_NONE) != 0)
    std::abort();
  mappings_.push_back({base, size});
  uint8_t* start = guard - bytes.size();
  if (!bytes.empty())
    std::memcpy(start, bytes.data(), bytes.size());
  return start;
}
