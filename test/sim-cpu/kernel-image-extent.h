#pragma once
// The running image's extent for host tests: a test sets it; it reads as [0, 0) otherwise. The
// page-table pool the image's layout provides is a static area here.

#include <cstdint>

struct sim_image_extent {
  uint64_t start = 0;
  uint64_t end = 0;

  // Becomes the active extent; the previous one comes back on destruction.
  sim_image_extent(uint64_t start_address, uint64_t end_address);
  sim_image_extent(const sim_image_extent&) = delete;
  sim_image_extent& operator=(const sim_image_extent&) = delete;
  ~sim_image_extent();

 private:
  sim_image_extent* previous;
};
