#pragma once
// CalculateCrc32: the CRC32 of the firmware (reflected 0x04C11DB7, all ones in and out), with a
// configured failure and a call count.

#include <cstdint>
#include <span>

#include "test/fake-firmware/firmware.h"

uint32_t fake_crc32_of(std::span<const uint8_t> data);

struct fake_crc32 {
  efi_status status = EFI_SUCCESS;  // answered instead of a CRC when set
  size_t calls = 0;

  fake_crc32() = default;
  fake_crc32(const fake_crc32&) = delete;
  fake_crc32& operator=(const fake_crc32&) = delete;
  ~fake_crc32();

  void install(fake_firmware& fw);
};
