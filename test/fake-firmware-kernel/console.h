#pragma once
// A firmware text console for the kernel image's EFI side: a system table whose ConOut records
// every OutputString call. While it lives, efi_system_table_ptr points at its table.

#include <string>
#include <vector>

#include "platform/efi/system-table.h"

struct fake_kernel_console {
  efi_system_table table{};
  std::vector<std::u16string> outputs;

  fake_kernel_console();
  fake_kernel_console(const fake_kernel_console&) = delete;
  fake_kernel_console& operator=(const fake_kernel_console&) = delete;
  ~fake_kernel_console();

  // Everything written, joined.
  std::u16string text() const;

 private:
  struct wrapper {
    efi_simple_text_output_protocol proto;  // first: the protocol pointer is the wrapper's address
    fake_kernel_console* fake;
  };
  wrapper conout{};
  efi_system_table* previous;

  static efi_status EFIAPI output_string(efi_simple_text_output_protocol* self, char16_t* text);
};
