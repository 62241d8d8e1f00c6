#pragma once
// Pool and page allocation backed by real host memory, with accounting and failure injection.
// When the piece goes, any pool block or page still live fails the test that left it, unless the
// test declared it with keep_live.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "test/fake-firmware/firmware.h"

struct fake_memory {
  // Live allocations: a fixture that ends with both at zero freed everything it took.
  std::map<void*, size_t> pool;
  std::map<void*, efi_memory_type> pool_blocks;    // the same blocks, with their memory type
  std::set<uint64_t> pages;                        // the address of every allocated page
  std::map<uint64_t, efi_memory_type> page_types;  // the same pages, with their memory type
  size_t pool_allocations = 0;
  size_t page_allocations = 0;
  size_t bad_frees = 0;  // frees of memory that was not allocated here
  // Fresh pages hold whatever was there before, not zeros: set to fill them with this byte.
  std::optional<uint8_t> page_fill;
  // Pool only: n more allocations succeed, then each fails with EFI_OUT_OF_RESOURCES; negative
  // never fails.
  int fail_pool_after = -1;

  fake_memory() = default;
  fake_memory(const fake_memory&) = delete;
  fake_memory& operator=(const fake_memory&) = delete;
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

  // Declares everything live now as left on purpose (handed to a kernel, installed as a
  // configuration table, ...): why is shown should it ever be asked.
  void keep_live(const std::string& why);
  // What is live and was not declared, as text; empty when nothing leaked.
  std::string leaks() const;

  bool should_fail();

 private:
  int64_t fail_countdown_ = -1;
  size_t failures_left_ = 0;
  std::set<void*> kept_pool_;
  std::set<uint64_t> kept_pages_;
  std::string kept_why_;
};

// Reports memory a test left behind. Test programs built on GoogleTest turn it into a failure
// of the test that is ending (fake-firmware/report/gtest-report.cc); elsewhere it prints and
// aborts.
void fake_firmware_report_leak(const std::string& what);
