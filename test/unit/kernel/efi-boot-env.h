#pragma once
// The fixture of the tests of placement, the exit from boot services and the main sequence: the
// EFI side's fixture with pages and a memory map, a simulated CPU and physical memory, and the
// decompressor side's state record reset. Also builders of memory maps as the firmware hands them out.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/decompressor/cmdline.h"
#include "kernel/decompressor/decompressor-state.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/memory-map.h"
#include "kernel/efi/stub-entry.h"
#include "test/fake-firmware/memory-map.h"
#include "test/sim-cpu/kernel-cpu.h"
#include "test/sim-cpu/kernel-memory.h"
#include "test/unit/kernel/efi-test-env.h"

inline constexpr uint64_t KIB = 1024;
inline constexpr uint64_t MIB = 1024 * KIB;
inline constexpr uint64_t GIB = 1024 * MIB;

class efi_boot_test : public efi_test {
 protected:
  sim_cpu cpu;
  sim_physical_memory physical;
  fake_kernel_memory memory{firmware};

  efi_boot_test() { decompressor_state = {}; }
  ~efi_boot_test() override { decompressor_state = {}; }
};

// A descriptor of the map, at its start address.
inline efi_memory_descriptor descriptor(uint32_t type, uint64_t start, uint64_t pages, uint64_t attributes = 0x8) {
  return {type, start, 0, pages, attributes};
}

// The descriptors laid out as GetMemoryMap writes them, stride bytes apart.
struct memory_map_bytes {
  std::vector<uint8_t> bytes;
  uint64_t stride;

  explicit memory_map_bytes(const std::vector<efi_memory_descriptor>& descriptors, uint64_t descriptor_stride = 48)
      : bytes(descriptors.size() * descriptor_stride, 0), stride(descriptor_stride) {
    for (size_t i = 0; i < descriptors.size(); i++)
      std::memcpy(bytes.data() + i * stride, &descriptors[i], sizeof(efi_memory_descriptor));
  }
  memory_map_view view() const { return {bytes.data(), bytes.size(), stride}; }
};
