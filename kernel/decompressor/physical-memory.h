#pragma once
// Access to memory named by a physical address (VGA text memory, the command line). In the
// image physical memory is identity-mapped; host tests map addresses onto their own buffers.

#include <cstdint>

// The pointer through which the byte at physical address `address` is reached.
void* physical_to_pointer(uint64_t address);
