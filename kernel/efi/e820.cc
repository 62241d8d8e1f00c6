// The e820 table from the final EFI memory map. Runs after boot services have ended, so it
// touches nothing but the map, the page and the node allocated for it beforehand.

#include "kernel/efi/e820.h"

#include "kernel/decompressor/physical-memory.h"
#include "kernel/efi/stub-options.h"
#include "kernel/efi/unaccepted-memory.h"
#include "platform/efi/status.h"

namespace {

struct e820_mapping {
  uint32_t e820_type;
  bool may_be_soft_reserved;  // RAM-like types that specific-purpose memory turns into soft-reserved
};
// Indexed by EFI memory type 0 to 15.
constexpr e820_mapping E820_MAPPINGS[] = {
    {E820_TYPE_RESERVED, false},  // reserved
    {E820_TYPE_RAM, true},        // loader code
    {E820_TYPE_RAM, true},        // loader data
    {E820_TYPE_RAM, true},        // boot-services code
    {E820_TYPE_RAM, true},        // boot-services data
    {E820_TYPE_RESERVED, false},  // runtime-services code
    {E820_TYPE_RESERVED, false},  // runtime-services data
    {E820_TYPE_RAM, true},        // conventional memory
    {E820_TYPE_UNUSABLE, false},  // unusable memory
    {E820_TYPE_ACPI, false},      // ACPI reclaim memory
    {E820_TYPE_NVS, false},       // ACPI memory NVS
    {E820_TYPE_RESERVED, false},  // memory-mapped I/O
    {E820_TYPE_RESERVED, false},  // memory-mapped I/O port space
    {E820_TYPE_RESERVED, false},  // PAL code
    {E820_TYPE_PMEM, false},      // persistent memory
    {E820_TYPE_RAM, false},       // unaccepted memory, once noted for acceptance
};
static_assert(sizeof(E820_MAPPINGS) / sizeof(E820_MAPPINGS[0]) == EfiMaxMemoryType);

constexpr uint64_t NODE_HEADER = sizeof(extra_data_node);

void append_to_chain(boot_param_page* page, extra_data_node* node) {
  uint64_t address = reinterpret_cast<uintptr_t>(node);
  uint64_t head = page->setup_header.extra_data_head;
  if (head == 0) {
    page->setup_header.extra_data_head = address;
    return;
  }
  auto* tail = static_cast<extra_data_node*>(physical_to_pointer(head));
  while (tail->next != 0)
    tail = static_cast<extra_data_node*>(physical_to_pointer(tail->next));
  tail->next = address;
}

}  // namespace

uint64_t e820_node_size_for(uint64_t count) {
  if (count <= E820_PAGE_DESCRIPTORS)
    return 0;
  return (count - E820_PAGE_DESCRIPTORS) * sizeof(e820_entry) + NODE_HEADER;
}

bool e820_type_of(uint32_t efi_type, uint64_t attributes, bool soft_reserve, uint32_t* out_type) {
  if (efi_type >= EfiMaxMemoryType)
    return false;
  const e820_mapping& m = E820_MAPPINGS[efi_type];
  bool soft_reserved = m.may_be_soft_reserved && soft_reserve && (attributes & EFI_MEMORY_SP) != 0;
  *out_type = soft_reserved ? E820_TYPE_SOFT_RESERVED : m.e820_type;
  return true;
}

efi_status e820_from_memory_map(const memory_map_view& map, boot_param_page* page, extra_data_node* node,
                                uint64_t node_size) {
  if (!memory_descriptor_size_ok(map.descriptor_size))
    return EFI_INVALID_PARAMETER;
  page->extended_memory_kib = BOOT_PARAM_EXTENDED_MEMORY_KIB;
  bool soft_reserve = soft_reserve_enabled();
  uint64_t n = map.count();
  e820_entry* node_entries =
      node ? reinterpret_cast<e820_entry*>(reinterpret_cast<uint8_t*>(node) + NODE_HEADER) : nullptr;
  uint64_t node_capacity = node && node_size > NODE_HEADER ? (node_size - NODE_HEADER) / sizeof(e820_entry) : 0;
  e820_entry* last = nullptr;
  uint64_t count = 0;

  for (uint64_t i = 0; i < n; i++) {
    efi_memory_descriptor d = map.at(i);
    uint32_t type = 0;
    if (!e820_type_of(d.Type, d.Attribute, soft_reserve, &type))
      continue;  // a gap in the table, as for no descriptor at all
    if (d.NumberOfPages > (UINT64_MAX >> EFI_PAGE_SHIFT))
      return EFI_INVALID_PARAMETER;
    uint64_t length = d.NumberOfPages << EFI_PAGE_SHIFT;
    if (d.PhysicalStart > UINT64_MAX - length)
      return EFI_INVALID_PARAMETER;
    if (d.Type == EfiUnacceptedMemoryType)
      note_unaccepted_range(d.PhysicalStart, d.PhysicalStart + length);

    if (last && last->type == type && last->address + last->size == d.PhysicalStart) {
      last->size += length;
      continue;
    }
    e820_entry* entry = nullptr;
    if (count < BOOT_PARAM_E820_MAX) {
      entry = &page->memory_ranges[count];
    } else {
      // The node must hold every entry that may still come: at most one per descriptor left.
      if (count == BOOT_PARAM_E820_MAX && (n - i) > node_capacity)
        return EFI_BUFFER_TOO_SMALL;
      entry = &node_entries[count - BOOT_PARAM_E820_MAX];
    }
    entry->address = d.PhysicalStart;
    entry->size = length;
    entry->type = type;
    last = entry;
    count++;
  }

  if (count > BOOT_PARAM_E820_MAX) {
    uint64_t bytes = (count - BOOT_PARAM_E820_MAX) * sizeof(e820_entry);
    if (bytes > UINT32_MAX)
      return EFI_BUFFER_TOO_SMALL;
    node->next = 0;
    node->type = EXTRA_DATA_MEMORY_RANGES;
    node->length = static_cast<uint32_t>(bytes);
    append_to_chain(page, node);
    count = BOOT_PARAM_E820_MAX;
  }
  page->memory_range_count = static_cast<uint8_t>(count);
  return EFI_SUCCESS;
}
