#pragma once
// The clock and the monotonic counter: GetTime answers a configured time, GetNextMonotonicCount
// counts up from a configured value; either can fail with a configured status.

#include <cstdint>

#include "platform/efi/types.h"
#include "test/fake-firmware/firmware.h"

struct fake_clock {
  efi_time time{2026, 12, 29, 19, 30, 0, 0, 0, 0, 0, 0};
  efi_status time_status = EFI_SUCCESS;
  uint64_t next_count = 0x0000000100000000;
  efi_status count_status = EFI_SUCCESS;
  size_t time_calls = 0;
  size_t count_calls = 0;

  fake_clock() = default;
  fake_clock(const fake_clock&) = delete;
  fake_clock& operator=(const fake_clock&) = delete;
  void install(fake_firmware& fw);
  ~fake_clock();
};
