#include "test/fake-firmware-kernel/console.h"

#include "kernel/efi/efi-globals.h"
#include "platform/efi/status.h"

fake_kernel_console::fake_kernel_console() : previous(efi_system_table_ptr) {
  conout.fake = this;
  conout.proto.OutputString = output_string;
  table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  table.ConOut = &conout.proto;
  efi_system_table_ptr = &table;
}

fake_kernel_console::~fake_kernel_console() {
  efi_system_table_ptr = previous;
}

std::u16string fake_kernel_console::text() const {
  std::u16string all;
  for (const auto& s : outputs)
    all += s;
  return all;
}

efi_status EFIAPI fake_kernel_console::output_string(efi_simple_text_output_protocol* self, char16_t* text) {
  reinterpret_cast<wrapper*>(self)->fake->outputs.emplace_back(text);
  return EFI_SUCCESS;
}
