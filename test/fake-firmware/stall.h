#pragma once
// Stall on virtual time. A halt (the 60 s stall the stub repeats forever) can end the process
// with FAKE_HALT_EXIT, so death tests see halts as a known exit.

#include <cstdint>
#include <vector>

#include "test/fake-firmware/firmware.h"

constexpr int FAKE_HALT_EXIT = 86;
constexpr uint64_t FAKE_HALT_STALL_USEC = 60'000'000;

struct fake_stall {
  uint64_t now_usec = 0;
  std::vector<uint64_t> stalls;
  bool halt_escape = true;

  void install(fake_firmware& fw);
  ~fake_stall();
};
