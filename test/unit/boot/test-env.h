#pragma once
// The fake firmware most stub tests run against: memory, console, stall and handles installed,
// the stub's globals pointing at it, and the log state reset.

#include <gtest/gtest.h>

#include "src/boot/efi-log.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/console.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/handles.h"
#include "test/fake-firmware/memory.h"
#include "test/fake-firmware/stall.h"
#include "test/fake-firmware/variables.h"
#include "test/sim-cpu/stub-cpu.h"

class stub_test : public ::testing::Test {
 protected:
  fake_firmware fw;
  fake_memory memory;
  fake_console console;
  fake_stall stall;
  fake_handles handles;
  fake_variables variables;
  stub_sim_cpu cpu;  // an empty CPU: no confidential VM
  stub_binding scope{fw};

  stub_test() {
    memory.install(fw);
    console.install(fw);
    stall.install(fw);
    handles.install(fw);
    variables.install(fw);
    max_log_level = LOG_INFO;
    log_count = 0;
    assertion_in_progress = false;
    ::testing::FLAGS_gtest_death_test_style = "fast";
  }

  ~stub_test() override {
    // Every test proves its code frees what it takes: the memory piece fails a test that leaves
    // pool blocks or pages it did not declare with keep_live.
    EXPECT_EQ(memory.leaks(), "");
    EXPECT_EQ(memory.bad_frees, 0u);
  }
};
