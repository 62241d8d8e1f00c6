// The image runs on an identity map, so a physical address is its own pointer (linked only into
// the image).

#include <cstdint>

#include "kernel/decompressor/physical-memory.h"

void* physical_to_pointer(uint64_t address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}
