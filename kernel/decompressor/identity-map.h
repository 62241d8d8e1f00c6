#pragma once
// The decompressor's own page tables: an identity map built on demand from the image's static
// pool, the page-fault handler that extends it, the 4 KiB flag changes the encryption code needs,
// and the NMI handler that only counts.

#include <cstdint>

#include "kernel/decompressor/exception-frame.h"
#include "platform/boot-params.h"

inline constexpr uint64_t PAGE_TABLE_POOL_SIZE = 0x20000;  // 32 pages
// The pages the 32-bit entry fills with its 4 GiB map, at the start of the pool.
inline constexpr uint64_t PROTECTED_MODE_TABLES_SIZE = 0x6000;
inline constexpr uint64_t TABLE_PAGE_SIZE = 0x1000;
inline constexpr uint64_t LARGE_PAGE_SIZE = 0x200000;

// Page-table entry bits.
inline constexpr uint64_t PTE_PRESENT = 1u << 0;
inline constexpr uint64_t PTE_LARGE = 1u << 7;
// Table entries: present, writable, accessed, dirty.
inline constexpr uint64_t IDENTITY_TABLE_FLAGS = 0x63;
// 2 MiB entries: present, writable, accessed, dirty, large, global.
inline constexpr uint64_t IDENTITY_LARGE_PAGE_FLAGS = 0x1e3;
// Set in PML5 and PML4 entries: a bit the processor ignores.
inline constexpr uint64_t PTE_UPPER_LEVEL_MARK = uint64_t{1} << 58;

inline constexpr int IDENTITY_MAP_OUT_OF_PAGES = -12;

// The image's page-table area, page aligned: the image layout places it after the
// zero-initialised data, out of what the self-copy clears (host tests: a static area).
extern "C" [[gnu::visibility("hidden")]] uint8_t page_table_pool[PAGE_TABLE_POOL_SIZE];

struct table_page_pool_state {
  uint64_t base;
  uint64_t size;
  uint64_t used;
};
extern table_page_pool_state table_page_pool;

// The next page of the pool (base + used), or null when it is used up. Pages are not cleared:
// the whole pool is zeroed when it is set up.
void* take_pool_page(void* pool);

struct identity_map_info {
  void* (*alloc_page)(void* context);
  void (*free_page)(void* page, void* context);  // never set: pages are never given back
  void* alloc_context;
  uint64_t large_page_flags;
  uint64_t address_offset;  // virtual = physical + offset
  uint8_t allow_1g_pages;
  uint64_t table_flags;
};
extern identity_map_info ident_map_info;

// The table loaded into CR3 (its physical address), and the address bits of a table entry
// (initialised data: 0x000fffffffffffff until the encryption bit is taken out of it).
extern uint64_t top_level_table;
extern uint64_t table_address_mask;

// The paging depth the paging switch chose and the encryption state: read here, set elsewhere.
extern uint32_t la57_enabled;        // 1 with five levels
extern uint32_t top_level_shift;     // 48 with five levels, 39 with four
extern uint32_t pml4_table_entries;  // 512 with five levels, 1 with four
extern uint64_t encryption_mask;     // the memory-encryption bit as an entry mask, or 0
extern uint64_t guest_encryption_status;

// NMIs taken since start.
extern int ignored_nmi_total;

// Once, after the copy: fills ident_map_info, sets up the pool (keeping the 32-bit entry's
// tables when CR3 points at them), maps the image, the page, the command line and every
// extra-data record, and loads CR3. Halts when the pool runs out.
void build_identity_maps(boot_param_page* page);

// Maps [start, end) in 2 MiB pages under the top-level table, never changing an entry that is
// already present. 0, or IDENTITY_MAP_OUT_OF_PAGES.
int kernel_ident_mapping_init(identity_map_info* info, uint64_t top_table, uint64_t start, uint64_t end);

// The range rounded out to 2 MiB and mapped; halts on failure.
void ensure_identity_mapped(uint64_t start, uint64_t end);

// The entry of the 4 KiB page at address becomes (entry | set) & ~clear, after splitting its
// 2 MiB page. 0, or IDENTITY_MAP_OUT_OF_PAGES.
int update_page_flags(uint64_t address, uint64_t set, uint64_t clear);
int decrypt_mapping(uint64_t address);
int encrypt_mapping(uint64_t address);
int unmap_boot_page(uint64_t address);

// The #PF handler: maps the 2 MiB around CR2 and returns, so the access is retried; an
// unexpected fault is reported and halts.
extern "C" void on_boot_page_fault(exception_frame* frame, uint64_t error_code);
// The NMI handler: counts.
extern "C" void tally_nmi();
// Prints "Spurious early NMIs ignored: <count>\n" when the count is non-zero.
void report_ignored_nmis();

// Prints the title, the error code, the 2 MiB-rounded address and the instruction pointer
// relative to the image start, then halts.
[[noreturn]] void report_page_fault(const char* title, uint64_t error_code, uint64_t address,
                                    uint64_t instruction_pointer);
