#pragma once
// Devicetree blobs: the root "compatible" of a blob, read without trusting any of its fields, and
// the installation of a blob as the devicetree configuration table, with the firmware's fixups
// and a way back to the table that was there before.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/efi/status.h"

// One installation. The record, not an owner, holds the pages: once installed they belong to the
// configuration table, and only devicetree_cleanup decides whether they can go.
struct devicetree_install_state {
  uint64_t page_address;  // the copy the table points at
  uint64_t page_count;    // 0: nothing to undo
  void* previous_table;   // the devicetree table before this installation; null when there was none
};

// The first string of the root node's "compatible" property, inside the blob (NUL-terminated
// there), or null when the blob is misaligned or malformed or has none before the root's first
// child node. size bounds the blob's totalsize; SIZE_MAX for a blob of unknown extent (the
// firmware's own). blob must be non-null.
const char* devicetree_get_compatible(const void* blob, size_t size);

// EFI_SUCCESS when the blob's root compatible equals compatible, EFI_NOT_FOUND when it differs,
// EFI_INVALID_PARAMETER when the blob is misaligned, malformed or larger than size.
efi_status devicetree_match_by_compatible(const void* blob, size_t size, std::string_view compatible);

// Allocates pages of EfiACPIReclaimMemory for size bytes and records them in state; state is
// unchanged on failure, which returns the firmware's status.
efi_status devicetree_allocate(devicetree_install_state* state, uint64_t size);

// Installs a copy of the blob as the devicetree table, after the firmware's fixups when it offers
// them. Every failure returns its status; once the pages are taken they stay recorded in state,
// whether or not a table points at them, for devicetree_cleanup.
efi_status devicetree_install_from_memory(devicetree_install_state* state, const void* blob, size_t length);

// Undoes the installation state records: puts the previous table back (or removes the entry when
// there was none), then frees the pages and clears the record. When the table cannot be put back
// the pages stay, since the table still points at them.
void devicetree_cleanup(devicetree_install_state* state);
