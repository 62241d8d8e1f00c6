// Walking and extending the page's extra-data chain.

#include "kernel/efi/extra-data-chain.h"

#include "kernel/decompressor/physical-memory.h"

extra_data_node* extra_data_chain_tail(boot_param_page* page) {
  uint64_t address = page->setup_header.extra_data_head;
  if (address == 0)
    return nullptr;
  auto* node = static_cast<extra_data_node*>(physical_to_pointer(address));
  while (node->next != 0)
    node = static_cast<extra_data_node*>(physical_to_pointer(node->next));
  return node;
}

void extra_data_chain_link(boot_param_page* page, extra_data_node* tail, extra_data_node* node) {
  // The EFI side runs identity-mapped: a node's address is its physical address.
  uint64_t address = reinterpret_cast<uintptr_t>(node);
  if (tail)
    tail->next = address;
  else
    page->setup_header.extra_data_head = address;
}
