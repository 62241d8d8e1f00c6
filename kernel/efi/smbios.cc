// Record lookup by type and the string set after a record's formatted area.

#include "kernel/efi/smbios.h"

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-calls.h"
#include "platform/efi/status.h"

const efi_smbios_table_header* smbios_record_of_type(uint8_t type) {
  efi_smbios_protocol* smbios = nullptr;
  if (efi_locate_protocol(EFI_SMBIOS_PROTOCOL_GUID, reinterpret_cast<void**>(&smbios)) != EFI_SUCCESS ||
      !smbios)
    return nullptr;
  efi_smbios_handle handle = SMBIOS_HANDLE_PI_RESERVED;
  efi_smbios_type wanted = type;
  efi_smbios_table_header* record = nullptr;
  if (smbios->GetNext(smbios, &handle, &wanted, &record, nullptr) != EFI_SUCCESS)
    return nullptr;
  return record;
}

const char* smbios_record_string(const efi_smbios_table_header* record, const uint8_t* string_number) {
  const char* s = reinterpret_cast<const char*>(record) + record->Length;
  for (uint8_t n = *string_number; n > 1; n--) {
    if (*s == 0)
      return nullptr;
    s += boot_strlen(s) + 1;
  }
  return s;
}
