#pragma once
// Pool and page allocation backed by real host memory, with accounting and failure injection.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "test/fake-firmware/firmware.h"

struct fake_memory {
  // Live allocations: a fixture that ends with both at zero freed everything it took.
  std::map<void*, size_t> pool;
  std::set<uint64_t> pages;  // the address of every allocated page
  size_t pool_allocations = 0;
  size_t page_allocations = 0;
  size_t bad_frees = 0;  // frees of memory that was not allocated here
  // Fresh pages hold whatever was there before, not zeros: set to fill them with this byte.
  std::optional<uint8_t> page_fill;

  void install(fake_firmware& fw);
  ~fake_memory();

  // The next n allocations succeed, then `count` allocations fail with EFI_OUT_OF_RESOURCES
  // (all later ones by default).
  void fail_after(size_t n, size_t count = SIZE_MAX) {
    fail_countdown_ = static_cast<int64_t>(n);
    failures_left_ = count;
  }
  void stop_failing() { fail_countdown_ = -1; }

  size_t live_pool() const { return pool.size(); }
  size_t live_pages() const { return pages.size(); }

  bool should_fail();

 private:
  int64_t fail_countdown_ = -1;
  size_t failures_left_ = 0;
};
