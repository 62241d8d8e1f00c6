// The image's extent from its link symbols (linked only into the image). The code is
// position-independent, so the addresses are those it runs at.

#include <cstdint>

#include "kernel/decompressor/image-extent.h"

extern "C" const uint8_t _head[];
extern "C" const uint8_t _end[];

uint64_t image_start_address() {
  return reinterpret_cast<uintptr_t>(_head);
}

uint64_t image_end_address() {
  return reinterpret_cast<uintptr_t>(_end);
}
