// The memory-map to e820 conversion on arbitrary maps: any stride, any descriptor, and an
// extension node of any size up to the one the exit from boot services allocates. Map and node
// sit in allocations of exactly their size, so any read or write past them is caught.
//
// Input: the stride (u16, from 40 up), a flag byte (bit 0: "nosoftreserve"), a byte that takes
// from the node's planned size, how often the descriptors repeat (1 to 16: a repeated range
// never merges with its earlier copy, so short inputs fill the page and reach the node), then
// the descriptors.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kernel/efi/e820.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/memory-map.h"
#include "kernel/efi/stub-options.h"
#include "platform/boot-params.h"
#include "platform/efi/status.h"

namespace {

constexpr size_t HEADER = 5;

bool known_type(uint32_t type) {
  for (uint32_t known : {E820_TYPE_RAM, E820_TYPE_RESERVED, E820_TYPE_ACPI, E820_TYPE_NVS, E820_TYPE_UNUSABLE,
                         E820_TYPE_PMEM, E820_TYPE_SOFT_RESERVED}) {
    if (type == known)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < HEADER)
    return 0;
  uint64_t stride = sizeof(efi_memory_descriptor) + static_cast<uint64_t>(data[0] | data[1] << 8) % 89;
  efi_state.stub_options = {};
  efi_state.stub_options.nosoftreserve = data[2] & 1;
  uint8_t node_cut = data[3];
  size_t repeats = 1 + data[4] % 16;
  size_t descriptor_bytes = size - HEADER;
  size_t map_size = descriptor_bytes * repeats;

  auto* map = static_cast<uint8_t*>(std::malloc(map_size ? map_size : 1));
  for (size_t i = 0; i < repeats && descriptor_bytes; i++)
    std::memcpy(map + i * descriptor_bytes, data + HEADER, descriptor_bytes);
  // This image cannot accept memory and halts on it: such descriptors are tried as RAM.
  for (size_t at = 0; at + sizeof(uint32_t) <= map_size; at += stride) {
    uint32_t type = 0;
    std::memcpy(&type, map + at, sizeof type);
    if (type == EfiUnacceptedMemoryType) {
      type = EfiConventionalMemory;
      std::memcpy(map + at, &type, sizeof type);
    }
  }
  memory_map_view view{map, map_size, stride};
  uint64_t count = view.count();

  // The planned node, or less of it: too small a node must be refused, never overrun.
  uint64_t planned = e820_node_size_for(count);
  uint64_t node_size = planned > node_cut ? planned - node_cut : 0;
  auto* node = static_cast<extra_data_node*>(node_size ? std::malloc(node_size) : nullptr);

  boot_param_page page{};
  efi_status s = e820_from_memory_map(view, &page, node, node_size);
  if (s == EFI_SUCCESS) {
    if (page.memory_range_count > BOOT_PARAM_E820_MAX || page.memory_range_count > count)
      __builtin_trap();
    if (page.extended_memory_kib != BOOT_PARAM_EXTENDED_MEMORY_KIB)
      __builtin_trap();
    uint64_t head = page.setup_header.extra_data_head;
    if (head != 0) {
      // Only a full page spills into the node, and the node holds what it says.
      if (head != reinterpret_cast<uintptr_t>(node) || page.memory_range_count != BOOT_PARAM_E820_MAX ||
          node->type != EXTRA_DATA_MEMORY_RANGES || node->next != 0 || node->length % sizeof(e820_entry) != 0 ||
          node->length > node_size - sizeof(extra_data_node) ||
          node->length / sizeof(e820_entry) > count - BOOT_PARAM_E820_MAX)
        __builtin_trap();
    }
    for (size_t i = 0; i < page.memory_range_count; i++) {
      e820_entry e = page.memory_ranges[i];
      if (!known_type(e.type) || e.address > UINT64_MAX - e.size)
        __builtin_trap();
    }
  } else if (s != EFI_BUFFER_TOO_SMALL && s != EFI_INVALID_PARAMETER) {
    __builtin_trap();
  }

  std::free(node);
  std::free(map);
  return 0;
}
