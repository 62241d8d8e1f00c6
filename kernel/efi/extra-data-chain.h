#pragma once
// The boot page's chain of extra-data nodes, as the steps that hang firmware-held data on it
// walk and extend it.

#include "platform/boot-params.h"

// The chain's last node, null while the chain is empty.
extra_data_node* extra_data_chain_tail(boot_param_page* page);
// Links node (its next already 0) after tail, or makes it the head when tail is null.
void extra_data_chain_link(boot_param_page* page, extra_data_node* tail, extra_data_node* node);
