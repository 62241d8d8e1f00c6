// The simulated image extent behind kernel/decompressor/image-extent.h.

#include "test/sim-cpu/kernel-image-extent.h"

#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/image-extent.h"

// The page-table pool the image layout places in the image.
alignas(4096) uint8_t page_table_pool[PAGE_TABLE_POOL_SIZE];

namespace {
sim_image_extent* active = nullptr;
}

sim_image_extent::sim_image_extent(uint64_t start_address, uint64_t end_address)
    : start(start_address), end(end_address), previous(active) {
  active = this;
}

sim_image_extent::~sim_image_extent() {
  active = previous;
}

uint64_t image_start_address() {
  return active ? active->start : 0;
}

uint64_t image_end_address() {
  return active ? active->end : 0;
}
