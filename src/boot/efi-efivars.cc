// Firmware variables through the runtime services' GetVariable and SetVariable.

#include "src/boot/efi-efivars.h"

#include <utility>

#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"

efi_status efivar_set_raw(const efi_guid* vendor, const char16_t* name, const void* buf, size_t size,
                          uint32_t attributes) {
  stub_assert(vendor);
  stub_assert(name);
  stub_assert_text(buf || size == 0, "buf || size == 0");
  return RT->SetVariable(name, vendor, attributes, size, buf);
}

efi_status efivar_set_str16(const efi_guid* vendor, const char16_t* name, const char16_t* value) {
  size_t size = 0;
  if (value) {
    size_t units = strlen16(value);
    stub_assert_text(add_safe(units, 1, &units) && mul_safe(units, sizeof(char16_t), &size),
                     "MUL_SAFE(&size, strlen16(value) + 1, sizeof(char16_t))");
  }
  return efivar_set_raw(vendor, name, value, size, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
}

efi_status efivar_read_raw(const efi_guid* vendor, const char16_t* name, uint32_t* out_attributes,
                           pool_ptr<uint8_t>* out_data, size_t* out_size) {
  stub_assert(vendor);
  stub_assert(name);

  size_t size = 0;
  efi_status s = RT->GetVariable(name, vendor, nullptr, &size, nullptr);
  if (s == EFI_SUCCESS) {
    // The variable exists and holds nothing.
    if (out_attributes)
      *out_attributes = 0;
    if (out_data)
      out_data->reset();
    if (out_size)
      *out_size = 0;
    return EFI_SUCCESS;
  }
  if (s != EFI_BUFFER_TOO_SMALL)
    return s;

  pool_ptr<uint8_t> buf{static_cast<uint8_t*>(xmalloc(size))};
  uint32_t attributes = 0;
  // A variable that grew since the size query fails here with EFI_BUFFER_TOO_SMALL again.
  s = RT->GetVariable(name, vendor, out_attributes ? &attributes : nullptr, &size, buf.get());
  if (s != EFI_SUCCESS)
    return s;

  if (out_attributes)
    *out_attributes = attributes;
  if (out_data)
    *out_data = std::move(buf);
  if (out_size)
    *out_size = size;
  return EFI_SUCCESS;
}
