/*
 * Puts a text output protocol into the system table's ConOut and keeps the strings written through
 * it, in call order.
 */
#include "test/fake-firmware/kernel-console.h"

#include <cstdio>

#include "platform/efi/status.h"

void fake_kernel_console::install(fake_firmware& firmware) {
  firmware_ = &firmware;
  conout.fake = this;
  conout.proto.OutputString = output_string;
  firmware.system_table.ConOut = &conout.proto;
}

std::u16string fake_kernel_console::text() const {
  std::u16string all;
  for (const auto& s : outputs)
    all += s;
  return all;
}

efi_status EFIAPI fake_kernel_console::output_string(efi_simple_text_output_protocol* self, char16_t* text) {
  fake_kernel_console* fake = reinterpret_cast<wrapper*>(self)->fake;
  // Any status but success from enter ends the call before the text is recorded or mirrored.
  if (efi_status s = fake->firmware_->enter("ConOut->OutputString"); s != EFI_SUCCESS)
    return s;
  fake->outputs.emplace_back(text);
  if (fake->mirror_to_stderr) {
    // Mirrored per UTF-16 unit, so a surrogate pair prints as two question marks.
    for (const char16_t* p = text; *p; p++)
      std::fputc(*p < 0x80 ? static_cast<char>(*p) : '?', stderr);
  }
  return EFI_SUCCESS;
}
