#include "test/fake-firmware/smbios.h"

#include "platform/efi/status.h"

fake_kernel_smbios::fake_kernel_smbios(fake_handles& handles) {
  wrapper_.proto.GetNext = get_next;
  wrapper_.proto.MajorVersion = 3;
  wrapper_.fake = this;
  handle = handles.add(EFI_SMBIOS_PROTOCOL_GUID, &wrapper_.proto);
}

// Handles are record indices; the reserved handle starts the walk.
efi_status EFIAPI fake_kernel_smbios::get_next(const efi_smbios_protocol* self, efi_smbios_handle* smbios_handle,
                                               efi_smbios_type* type, efi_smbios_table_header** record,
                                               efi_handle* producer_handle) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_kernel_smbios& f = *reinterpret_cast<const wrapper*>(self)->fake;
  if (!smbios_handle || !record)
    return EFI_INVALID_PARAMETER;
  size_t start = *smbios_handle == SMBIOS_HANDLE_PI_RESERVED ? 0 : size_t{*smbios_handle} + 1;
  for (size_t i = start; i < f.records.size(); i++) {
    auto& bytes = f.records[i];
    if (type && bytes[0] != *type)
      continue;
    bytes[2] = static_cast<uint8_t>(i);
    bytes[3] = static_cast<uint8_t>(i >> 8);
    *smbios_handle = static_cast<efi_smbios_handle>(i);
    *record = reinterpret_cast<efi_smbios_table_header*>(bytes.data());
    if (producer_handle)
      *producer_handle = nullptr;
    return EFI_SUCCESS;
  }
  *smbios_handle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}

std::vector<uint8_t> fake_smbios_record(uint8_t type, const std::vector<uint8_t>& formatted,
                                        const std::vector<std::string>& strings) {
  std::vector<uint8_t> r{type, static_cast<uint8_t>(4 + formatted.size()), 0, 0};
  r.insert(r.end(), formatted.begin(), formatted.end());
  for (const std::string& s : strings)
    r.insert(r.end(), s.c_str(), s.c_str() + s.size() + 1);
  if (strings.empty())
    r.push_back(0);
  r.push_back(0);
  return r;
}
