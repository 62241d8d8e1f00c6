#pragma once
// Pages and the memory map of the kernel-side fake firmware: a map of descriptors (some backed by
// host memory, so code may write where the map says RAM is), AllocatePages of every type that
// carves the map, FreePages, GetMemoryMap with an adjustable descriptor size and injected
// answers, and ExitBootServices with a map key that can be made stale.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/efi/status.h"
#include "test/fake-firmware/firmware.h"

using fake_memory_map = struct fake_kernel_memory;

struct fake_kernel_memory {
  explicit fake_kernel_memory(fake_firmware& firmware);
  fake_kernel_memory(const fake_kernel_memory&) = delete;
  fake_kernel_memory& operator=(const fake_kernel_memory&) = delete;
  ~fake_kernel_memory();

  // In address order after each change.
  std::vector<efi_memory_descriptor> map;
  uint64_t map_key = 1;

  // size bytes (whole 2 MiB units) of host memory, 2 MiB-aligned, as conventional memory: the
  // start address.
  uint64_t add_backed_conventional(uint64_t size, uint64_t attributes = 0x8);
  // A descriptor without memory behind it: for maps that are only read, and for allocations
  // at an address that is never written.
  void add_region(uint32_t type, uint64_t start, uint64_t pages, uint64_t attributes = 0x8);

  // GetMemoryMap writes descriptors this far apart and reports reported_descriptor_size (the
  // stride when unset; 0 for a broken firmware).
  uint64_t descriptor_stride = 48;
  std::optional<uint64_t> reported_descriptor_size;
  uint32_t descriptor_version = 1;
  // Answers taken from the front, one per GetMemoryMap call, before it behaves normally.
  std::deque<efi_status> get_memory_map_answers;
  int get_memory_map_calls = 0;

  // Each of the next this-many ExitBootServices calls finds the map changed (one more
  // descriptor, a new key) and answers EFI_INVALID_PARAMETER.
  int stale_key_exits = 0;
  // Answers taken from the front, one per ExitBootServices call, instead of the key check.
  std::deque<efi_status> exit_boot_services_answers;
  struct exit_call {
    efi_handle image;
    uint64_t key;
    efi_status status;
  };
  std::vector<exit_call> exit_calls;

  struct page_call {
    efi_allocate_type type;
    efi_memory_type memory_type;
    uint64_t pages;
    uint64_t requested;  // the address passed in
    uint64_t address;    // the address given out, 0 on failure
    efi_status status;
  };
  std::vector<page_call> page_calls;
  // Answers taken from the front, one per AllocatePages call, instead of allocating.
  std::deque<efi_status> allocate_pages_answers;
  struct freed_pages {
    uint64_t address;
    uint64_t pages;
  };
  std::vector<freed_pages> frees;
  // Live allocations: address, pages.
  std::vector<freed_pages> live;

  // Declares every allocation live now as left on purpose (handed to the kernel, ...).
  void keep_live(const std::string& why) {
    kept_ = live.size();
    kept_why_ = why;
  }

  // The descriptor containing the address, or null.
  const efi_memory_descriptor* region_at(uint64_t address) const;

  // Carves [address, address + pages) out of conventional memory as type; false when the range
  // is not wholly conventional memory.
  bool carve(uint64_t address, uint64_t pages, uint32_t type);

 private:
  fake_firmware& firmware_;
  efi_boot_services previous_;
  size_t kept_ = 0;
  std::string kept_why_;
  struct backing {
    void* mapping;
    size_t size;
  };
  std::vector<backing> backings_;
  void sort_map();
};
