#pragma once
// The paging depth the kernel proper is entered with: five levels when the processor has LA57
// and "no5lvl" was not given, else four. The switch code goes below 4 GiB while boot services
// can still allocate; the switch itself runs after they have ended.

#include <cstdint>

#include "platform/efi/types.h"

// Prepares the trampoline when the processor has LA57 on 64-bit firmware; success also when
// none is needed. The allocation's status on failure.
efi_status efi_setup_5level_paging();

// After the exit from boot services, with interrupts off: switches to the depth the options ask
// for through the prepared trampoline; nothing when the depth is right or none was prepared.
void switch_paging_via_trampoline();

// The switch GDT: null, 32-bit flat code (selector 0x08), 64-bit code (0x10), as the template
// expects them.
inline constexpr uint64_t PAGING_SWITCH_GDT[3] = {0, 0x00cf9b000000ffff, 0x00af9b000000ffff};
