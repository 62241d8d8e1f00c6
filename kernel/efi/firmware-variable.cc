// Variables through the runtime services of the live system table.

#include "kernel/efi/firmware-variable.h"

#include "kernel/efi/efi-globals.h"

efi_status read_firmware_variable(const char16_t* name, const efi_guid& vendor, uint32_t* out_attributes,
                                  size_t* inout_size, void* data) {
  efi_runtime_services* rt = efi_system_table_ptr->RuntimeServices;
  return rt->GetVariable(name, &vendor, out_attributes, inout_size, data);
}
