// The simulated physical memory behind kernel/decompressor/physical-memory.h.

#include "test/sim-cpu/kernel-memory.h"

#include "kernel/decompressor/physical-memory.h"

namespace {
sim_physical_memory* active = nullptr;
}

sim_physical_memory::sim_physical_memory() : previous(active) {
  active = this;
}

sim_physical_memory::~sim_physical_memory() {
  active = previous;
}

void* physical_to_pointer(uint64_t address) {
  if (active && active->on_translate)
    active->on_translate(address);
  // Windows are tried in the order they were mapped, so the first wins where two overlap.
  // Comparing the offset with the size avoids computing an end address, which could wrap.
  if (active)
    for (const auto& w : active->windows)
      if (address >= w.physical && address - w.physical < w.size)
        return static_cast<uint8_t*>(w.host) + (address - w.physical);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}
