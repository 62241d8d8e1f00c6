#pragma once
// The fixture of the EFI side's tests: a fake firmware with its handle database and a recording
// console, and the EFI side's state record reset before and after each test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/efi/efi-globals.h"
#include "kernel/efi/initrd.h"
#include "kernel/efi/load-options.h"
#include "kernel/efi/secure-boot.h"
#include "kernel/efi/stub-log.h"
#include "kernel/efi/stub-options.h"
#include "kernel/efi/video-option.h"
#include "test/fake-firmware/bind-kernel.h"
#include "test/fake-firmware/handles.h"
#include "test/fake-firmware/kernel-console.h"
#include "test/fake-firmware/kernel-firmware.h"

class efi_test : public ::testing::Test {
 protected:
  fake_kernel_firmware firmware;
  fake_kernel_console console{firmware};
  fake_handles handles{firmware};
  kernel_binding binding{firmware};

  efi_test() {
    efi_state = {};
    efi_state.system_table = &firmware.system_table;
    ::testing::FLAGS_gtest_death_test_style = "fast";
  }
  // The fakes, destroyed after this, put back the system table they found.
  ~efi_test() override { efi_state = {}; }

  // The console text as 8-bit text (units above 0x7f as '?'), CR LF kept.
  std::string log() const {
    std::string text;
    for (char16_t c : console.text())
      text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return text;
  }
  size_t live_pool() const { return firmware.pool_blocks.size(); }
};

// Bytes of UTF-16 text, little-endian, with the NUL unit when terminated.
inline std::vector<uint8_t> utf16_bytes(const std::u16string& text, bool terminated = true) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminated)
    bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

inline void put_u32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; i++)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
