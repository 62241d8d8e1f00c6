#pragma once
// A firmware text console for the kernel image's EFI side: the ConOut of a fake firmware,
// recording every OutputString call.

#include <string>
#include <vector>

#include "platform/efi/system-table.h"
#include "test/fake-firmware/firmware.h"

struct fake_kernel_console {
  std::vector<std::u16string> outputs;
  // Each output also goes to stderr (as 8-bit text), for death tests to match.
  bool mirror_to_stderr = false;

  fake_kernel_console() = default;
  // Installs at once.
  explicit fake_kernel_console(fake_firmware& firmware) { install(firmware); }
  fake_kernel_console(const fake_kernel_console&) = delete;
  fake_kernel_console& operator=(const fake_kernel_console&) = delete;

  // Becomes ConOut of the firmware's system table.
  void install(fake_firmware& firmware);

  // Everything written, joined.
  std::u16string text() const;

 private:
  struct wrapper {
    efi_simple_text_output_protocol proto;  // first: the protocol pointer is the wrapper's address
    fake_kernel_console* fake;
  };
  wrapper conout{};
  fake_firmware* firmware_ = nullptr;

  static efi_status EFIAPI output_string(efi_simple_text_output_protocol* self, char16_t* text);
};
