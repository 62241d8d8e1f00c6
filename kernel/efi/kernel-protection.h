#pragma once
// Makes a range of the placed kernel proper executable: through the memory-attribute protocol
// (read-only and executable), else by lifting the DXE services' protection of its memory space.

#include <cstdint>

#include "platform/efi/types.h"

// The range is widened to whole pages; an empty range needs nothing. With the protocol, its
// failing status after a warning (the main sequence then stops); otherwise EFI_SUCCESS, since a
// DXE services failure only ends the walk with a warning.
efi_status protect_kernel_range(uint64_t start, uint64_t size);
