#pragma once
// The host stand-ins most kernel library tests run on: a simulated CPU, simulated physical
// memory, and a zeroed boot parameter page made active, with the decompressor side's state record reset.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kernel/decompressor/cmdline.h"
#include "kernel/decompressor/console.h"
#include "kernel/decompressor/decompressor-state.h"
#include "platform/boot-params.h"
#include "test/sim-cpu/kernel-cpu.h"
#include "test/sim-cpu/kernel-memory.h"

inline constexpr uint16_t COM1 = 0x3f8;

class kernel_test : public ::testing::Test {
 protected:
  sim_cpu cpu;
  sim_physical_memory memory;
  boot_param_page page{};
  std::string cmdline;

  kernel_test() {
    decompressor_state = {};
    decompressor_state.active_boot_param_page = &page;
    ::testing::FLAGS_gtest_death_test_style = "fast";
  }
  ~kernel_test() override { decompressor_state = {}; }

  // The page names the text directly: outside every mapping an address is a host pointer.
  void set_cmdline(std::string text) {
    cmdline = std::move(text);
    set_cmdline_address(reinterpret_cast<uintptr_t>(cmdline.c_str()));
  }
  void set_cmdline_address(uint64_t address) {
    page.setup_header.cmdline_address = static_cast<uint32_t>(address);
    page.cmdline_address_high = static_cast<uint32_t>(address >> 32);
  }

  // A serial console on COM1 whose transmitter is always ready.
  void use_serial() {
    decompressor_state.early_console_state.serial_port = COM1;
    cpu.port_value[COM1 + UART_LINE_STATUS] = UART_LINE_STATUS_THR_EMPTY;
  }
  // As use_serial, with the bytes mirrored to stderr for a death test to match.
  void use_mirrored_serial() {
    use_serial();
    cpu.mirror_port = COM1;
  }
  std::string serial_text() const {
    std::string text;
    for (const port_write& w : cpu.writes)
      if (w.port == COM1 && w.width == 1)
        text.push_back(static_cast<char>(w.value));
    return text;
  }
};
