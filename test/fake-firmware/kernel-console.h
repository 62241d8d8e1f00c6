#pragma once
// The text console as the kernel image's EFI-side tests use it: the one console piece, not
// mirrored unless asked, with its text as UTF-16.

#include <string>

#include "test/fake-firmware/console.h"
#include "test/fake-firmware/firmware.h"

struct fake_kernel_console : fake_console {
  fake_kernel_console() {
    mirror_to_stderr = false;
    mirror_utf8 = false;
  }
  // Installs at once.
  explicit fake_kernel_console(fake_firmware& firmware) : fake_kernel_console() { install(firmware); }

  // Everything written, joined.
  std::u16string text() const {
    std::u16string all;
    for (const auto& s : outputs)
      all += s;
    return all;
  }
};
