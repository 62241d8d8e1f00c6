// Record lookup by type and the string set after a record's formatted area.

#include "kernel/efi/smbios.h"

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-calls.h"
#include "platform/efi/status.h"

namespace {

// Moves past the next NUL; false when none comes before the end.
bool skip_string(byte_reader* r) {
  while (r->u8() != 0) {
  }
  return r->ok();
}

}  // namespace

const efi_smbios_table_header* smbios_record_of_type(uint8_t type) {
  efi_smbios_protocol* smbios = nullptr;
  if (efi_locate_protocol(EFI_SMBIOS_PROTOCOL_GUID, reinterpret_cast<void**>(&smbios)) != EFI_SUCCESS || !smbios)
    return nullptr;
  efi_smbios_handle handle = SMBIOS_HANDLE_PI_RESERVED;
  efi_smbios_type wanted = type;
  efi_smbios_table_header* record = nullptr;
  if (smbios->GetNext(smbios, &handle, &wanted, &record, nullptr) != EFI_SUCCESS)
    return nullptr;
  return record;
}

const char* smbios_record_string(const efi_smbios_table_header* record, const uint8_t* string_number) {
  // The firmware gives no record size: the string set's own terminators end the record.
  auto address = reinterpret_cast<uintptr_t>(record);
  return smbios_record_string_in({reinterpret_cast<const uint8_t*>(record), UINTPTR_MAX - address}, *string_number);
}

const char* smbios_record_string_in(byte_span record, uint8_t string_number) {
  byte_reader r{record};
  r.skip(1);
  r.seek(r.u8());
  for (uint8_t n = string_number; n > 1; n--) {
    byte_reader at_string = r;
    if (at_string.u8() == 0)
      return nullptr;  // the end of the set, or nothing left to read
    if (!skip_string(&r))
      return nullptr;
  }
  size_t start = r.position();
  if (!skip_string(&r))
    return nullptr;
  return reinterpret_cast<const char*>(record.data + start);
}
