#pragma once
// The switch between four- and five-level paging. CR4.LA57 changes only while paging is off,
// which needs 32-bit code below 4 GiB: a small position-independent template is copied into low
// memory and run there. Both roads use the template; the decompressor road also chooses the
// depth and sets the globals that the page-table builder and the placement read.

#include <cstdint>

#include "platform/boot-params.h"

// The template as the image holds it: PAGING_TRAMPOLINE_TEMPLATE_SIZE bytes copied as a whole,
// of which the first PAGING_TRAMPOLINE_CODE_SIZE are code, followed by the u16
// ljmp_patch_offset and zeros. Entered by a call with the new top-level table's address (below
// 4 GiB) as first argument, from 64-bit code with selector 0x08 a 32-bit code segment and 0x10 a
// 64-bit code segment in the GDT in force; it toggles CR4.LA57 and returns. The u32 at
// ljmp_patch_offset holds the far jump's target as an offset from the code's start: whoever
// copies the template adds the copy's address to it.
inline constexpr uint32_t PAGING_TRAMPOLINE_TEMPLATE_SIZE = 160;
inline constexpr uint32_t PAGING_TRAMPOLINE_CODE_SIZE = 102;
extern "C" const uint8_t paging_trampoline_template[PAGING_TRAMPOLINE_TEMPLATE_SIZE];
extern "C" const uint16_t ljmp_patch_offset;

// The depth the decompressor chose; they keep their initial values (4 levels) until
// switch_paging_levels picks five. Initialised data, so that the self-copy carries them.
extern uint32_t la57_enabled;        // 0, or 1 with five levels
extern uint32_t top_level_shift;     // 39, or 48 with five levels
extern uint32_t pml4_table_entries;  // 1, or 512 with five levels

// The trampoline's 8 KiB area (page 0: the top-level table during the switch, page 1: the
// code), and the save area that holds its previous contents meanwhile.
inline constexpr uint64_t TRAMPOLINE_AREA_SIZE = 0x2000;
extern uint64_t trampoline_address;
extern uint8_t low_memory_save[TRAMPOLINE_AREA_SIZE];

// Where the trampoline goes: below the bound from the EFI handoff signature or the BIOS data
// area, at the top of the last RAM entry of the page's e820 table that holds 8 KiB below the
// bound, else at the bound minus 8 KiB.
uint64_t trampoline_upper_bound(const boot_param_page* page);
uint64_t trampoline_location(const boot_param_page* page, uint64_t bound);

// From long_mode_entry, with interrupts off, before the self-copy: chooses the depth (five
// levels when the processor has LA57 and the command line exists without "no5lvl"), sets the
// globals, and when the depth in force is the other one switches through the trampoline;
// afterwards CR3 holds table_page (the page after the target image's page-table pool), with
// the new top-level table copied into it. Low memory used for the switch gets its contents
// back. Sets the active page first. The caller has already scrubbed a page copied wholesale
// from an image.
extern "C" void switch_paging_levels(boot_param_page* page, uint64_t table_page);
