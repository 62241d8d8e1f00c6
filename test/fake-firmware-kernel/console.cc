/*
 * Records every string written through ConOut by handing out an output protocol whose function
 * finds its console from the protocol pointer alone. The default constructor swaps the global
 * table pointer and the destructor puts the old one back, while the firmware constructor replaces
 * only that firmware's ConOut and leaves the global alone.
 */
#include "test/fake-firmware-kernel/console.h"

#include <cstdio>

#include "kernel/efi/efi-globals.h"
#include "platform/efi/status.h"
#include "test/fake-firmware-kernel/firmware.h"

fake_kernel_console::fake_kernel_console() : previous(efi_system_table_ptr) {
  conout.fake = this;
  conout.proto.OutputString = output_string;
  table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  table.ConOut = &conout.proto;
  efi_system_table_ptr = &table;
}

fake_kernel_console::fake_kernel_console(fake_kernel_firmware& firmware) : previous(nullptr), own_table(false) {
  conout.fake = this;
  conout.proto.OutputString = output_string;
  firmware.system_table.ConOut = &conout.proto;
}

fake_kernel_console::~fake_kernel_console() {
  if (own_table)
    efi_system_table_ptr = previous;
}

std::u16string fake_kernel_console::text() const {
  std::u16string all;
  for (const auto& s : outputs)
    all += s;
  return all;
}

efi_status EFIAPI fake_kernel_console::output_string(efi_simple_text_output_protocol* self, char16_t* text) {
  fake_kernel_console* fake = reinterpret_cast<wrapper*>(self)->fake;
  fake->outputs.emplace_back(text);
  if (fake->mirror_to_stderr) {
    for (const char16_t* p = text; *p; p++)
      std::fputc(*p < 0x80 ? static_cast<char>(*p) : '?', stderr);
  }
  return EFI_SUCCESS;
}
