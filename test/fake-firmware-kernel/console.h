#pragma once
// A firmware text console for the kernel image's EFI side: a system table whose ConOut records
// every OutputString call. While it lives, efi_system_table_ptr points at its table; attached to
// a fake_kernel_firmware it is that firmware's ConOut instead.

#include <string>
#include <vector>

#include "platform/efi/system-table.h"

struct fake_kernel_firmware;

struct fake_kernel_console {
  efi_system_table table{};
  std::vector<std::u16string> outputs;
  // Each output also goes to stderr (as 8-bit text), for death tests to match.
  bool mirror_to_stderr = false;

  fake_kernel_console();
  explicit fake_kernel_console(fake_kernel_firmware& firmware);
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
  bool own_table = true;

  static efi_status EFIAPI output_string(efi_simple_text_output_protocol* self, char16_t* text);
};
