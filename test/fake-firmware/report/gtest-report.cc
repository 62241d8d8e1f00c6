// Memory a test leaves in the fake firmware fails that test.

#include <gtest/gtest.h>

#include <string>

#include "test/fake-firmware/memory.h"

void fake_firmware_report_leak(const std::string& what) {
  ADD_FAILURE() << what;
}
