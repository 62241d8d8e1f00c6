// The decompressor's identity map: tables taken from the image's pool, 2 MiB pages only (4 KiB
// ones where a single page's flags must change), extended on demand by the page-fault handler.

#include "kernel/decompressor/identity-map.h"

#include "kernel/decompressor/cmdline.h"
#include "kernel/decompressor/console.h"
#include "kernel/decompressor/cpu.h"
#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/image-extent.h"
#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/string-lib.h"

table_page_pool_state table_page_pool;
identity_map_info ident_map_info;
uint64_t top_level_table;
// Initialised data: read before the copy, by the paging switch.
uint64_t table_address_mask = 0x000fffffffffffff;
int ignored_nmi_total;

namespace {

constexpr uint64_t HUGE_PAGE_SIZE = uint64_t{1} << 30;
constexpr uint64_t PML4_SHIFT = 39;
constexpr uint64_t PDPT_SHIFT = 30;
constexpr uint64_t PD_SHIFT = 21;
constexpr uint64_t PT_SHIFT = 12;
constexpr uint64_t TABLE_INDEX_MASK = 511;
// A 2 MiB entry or anything a builder must not overwrite: present, large, global.
constexpr uint64_t PD_ENTRY_IN_USE = 0x181;
// Error-code bits of a fault the identity map cannot mend: a present page (protection), a user
// access, a reserved bit set.
constexpr uint64_t FAULT_UNEXPECTED_BITS = 0x1 | 0x4 | 0x8;
constexpr uint64_t CMDLINE_MAP_SIZE = 2048;
constexpr uint64_t CACHE_LINE_SIZE = 64;
// The extra-data chain comes from the loader: a loop in it must not keep the boot mapping for
// ever, and no loader links more records than this.
constexpr int EXTRA_DATA_WALK_MAX = 256;

constexpr const char* MAPPING_FAILED = "Error: kernel_ident_mapping_init() failed\n";

uint64_t* table_at(uint64_t address) {
  return static_cast<uint64_t*>(physical_to_pointer(address));
}

uint64_t entry_address(uint64_t entry) {
  return entry & table_address_mask & ~(TABLE_PAGE_SIZE - 1);
}

uint64_t address_of(const void* page) {
  return reinterpret_cast<uintptr_t>(page);
}

// The end of the step of `size` that holds address, or end when that comes first (or the step
// runs past the top of the address space).
uint64_t step_end(uint64_t address, uint64_t size, uint64_t end) {
  uint64_t next = (address | (size - 1)) + 1;
  return next == 0 || next > end ? end : next;
}

void map_range_in_page_directory(const identity_map_info* info, uint64_t* directory, uint64_t start, uint64_t end) {
  for (uint64_t address = start & ~(LARGE_PAGE_SIZE - 1); address < end; address += LARGE_PAGE_SIZE) {
    uint64_t& entry = directory[(address >> PD_SHIFT) & TABLE_INDEX_MASK];
    if (entry & PD_ENTRY_IN_USE)
      continue;
    entry = (address - info->address_offset) | info->large_page_flags;
  }
}

int map_range_in_pdpt(identity_map_info* info, uint64_t* pdpt, uint64_t start, uint64_t end) {
  for (uint64_t address = start; address < end;) {
    uint64_t next = step_end(address, HUGE_PAGE_SIZE, end);
    uint64_t& entry = pdpt[(address >> PDPT_SHIFT) & TABLE_INDEX_MASK];
    if ((entry & PTE_PRESENT) && (entry & PTE_LARGE)) {
      address = next;
      continue;
    }
    if (info->allow_1g_pages && !(entry & PTE_PRESENT) && (address & (HUGE_PAGE_SIZE - 1)) == 0 &&
        (next & (HUGE_PAGE_SIZE - 1)) == 0) {
      entry = (address - info->address_offset) | info->large_page_flags;
      address = next;
      continue;
    }
    if (entry & PTE_PRESENT) {
      map_range_in_page_directory(info, table_at(entry_address(entry)), address, next);
    } else {
      void* page = info->alloc_page(info->alloc_context);
      if (!page)
        return IDENTITY_MAP_OUT_OF_PAGES;
      map_range_in_page_directory(info, static_cast<uint64_t*>(page), address, next);
      entry = address_of(page) | info->table_flags;
    }
    address = next;
  }
  return 0;
}

// With four levels `pml4` is the one top-level entry that covers the range, taken as a table of
// pml4_table_entries (1) entries.
int map_range_in_pml4(identity_map_info* info, uint64_t* pml4, uint64_t start, uint64_t end) {
  for (uint64_t address = start; address < end;) {
    uint64_t next = step_end(address, uint64_t{1} << PML4_SHIFT, end);
    uint64_t& entry = pml4[(address >> PML4_SHIFT) & (pml4_table_entries - 1)];
    if (entry & PTE_PRESENT) {
      int result = map_range_in_pdpt(info, table_at(entry_address(entry)), address, next);
      if (result)
        return result;
    } else {
      void* page = info->alloc_page(info->alloc_context);
      if (!page)
        return IDENTITY_MAP_OUT_OF_PAGES;
      int result = map_range_in_pdpt(info, static_cast<uint64_t*>(page), address, next);
      // Linked even when it is only partly filled: what it holds is valid, and the next attempt
      // continues in it instead of taking another page.
      entry = address_of(page) | info->table_flags | PTE_UPPER_LEVEL_MARK;
      if (result)
        return result;
    }
    address = next;
  }
  return 0;
}

void map_or_halt(uint64_t start, uint64_t end) {
  uint64_t first = start & ~(LARGE_PAGE_SIZE - 1);
  uint64_t last = (end + LARGE_PAGE_SIZE - 1) & ~(LARGE_PAGE_SIZE - 1);
  if (kernel_ident_mapping_init(&ident_map_info, top_level_table, first, last) != 0)
    halt_with_message(MAPPING_FAILED);
}

// The page directory entry of address, mapping its 2 MiB first when a level is missing (as the
// fault on it would); null when the pool is used up.
uint64_t* page_directory_entry(uint64_t address) {
  uint64_t* table = table_at(top_level_table);
  uint64_t pml4_entry;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (la57_enabled) {
      uint64_t top_entry = table[(address >> top_level_shift) & TABLE_INDEX_MASK];
      pml4_entry = (top_entry & PTE_PRESENT)
                       ? table_at(entry_address(top_entry))[(address >> PML4_SHIFT) & TABLE_INDEX_MASK]
                       : 0;
    } else {
      pml4_entry = table[(address >> PML4_SHIFT) & TABLE_INDEX_MASK];
    }
    if (pml4_entry & PTE_PRESENT) {
      uint64_t pdpt_entry = table_at(entry_address(pml4_entry))[(address >> PDPT_SHIFT) & TABLE_INDEX_MASK];
      if (pdpt_entry & PTE_PRESENT) {
        uint64_t& entry = table_at(entry_address(pdpt_entry))[(address >> PD_SHIFT) & TABLE_INDEX_MASK];
        if (entry & PTE_PRESENT)
          return &entry;
      }
    }
    uint64_t base = address & ~(LARGE_PAGE_SIZE - 1);
    if (kernel_ident_mapping_init(&ident_map_info, top_level_table, base, base + LARGE_PAGE_SIZE) != 0)
      return nullptr;
  }
  return nullptr;
}

void set_up_pool(uint64_t base, uint64_t size) {
  table_page_pool = {base, size, 0};
  boot_memset(physical_to_pointer(base), 0, size);
}

}  // namespace

void* take_pool_page(void* pool) {
  auto* p = static_cast<table_page_pool_state*>(pool);
  if (p->used >= p->size)
    return nullptr;
  uint64_t page = p->base + p->used;
  p->used += TABLE_PAGE_SIZE;
  return physical_to_pointer(page);
}

int kernel_ident_mapping_init(identity_map_info* info, uint64_t top_table, uint64_t start, uint64_t end) {
  start += info->address_offset;
  end += info->address_offset;
  if (!info->table_flags)
    info->table_flags = IDENTITY_TABLE_FLAGS | encryption_mask;
  uint64_t* top = table_at(top_table);
  uint64_t step = uint64_t{1} << top_level_shift;
  for (uint64_t address = start; address < end;) {
    uint64_t next = step_end(address, step, end);
    uint64_t& entry = top[(address >> top_level_shift) & TABLE_INDEX_MASK];
    int result;
    if (!la57_enabled) {
      result = map_range_in_pml4(info, &entry, address, next);
    } else if (entry & PTE_PRESENT) {
      result = map_range_in_pml4(info, table_at(entry_address(entry)), address, next);
    } else {
      void* page = info->alloc_page(info->alloc_context);
      if (!page)
        return IDENTITY_MAP_OUT_OF_PAGES;
      result = map_range_in_pml4(info, static_cast<uint64_t*>(page), address, next);
      entry = address_of(page) | info->table_flags | PTE_UPPER_LEVEL_MARK;
    }
    if (result)
      return result;
    address = next;
  }
  return 0;
}

void build_identity_maps(boot_param_page* page) {
  ident_map_info = {};
  ident_map_info.alloc_page = take_pool_page;
  ident_map_info.alloc_context = &table_page_pool;
  ident_map_info.table_flags = IDENTITY_TABLE_FLAGS | encryption_mask;
  ident_map_info.large_page_flags = IDENTITY_LARGE_PAGE_FLAGS | encryption_mask;
  table_address_mask &= ~encryption_mask;
  table_page_pool.used = 0;

  uint64_t pool_start = address_of(page_table_pool);
  uint64_t in_force = entry_address(cpu_read_cr3());
  uint64_t four_level_table = in_force;
  if (la57_enabled)
    four_level_table = entry_address(table_at(in_force)[0]);
  if (four_level_table == pool_start) {
    // The 32-bit entry's tables: kept, with the 4 GiB they map.
    set_up_pool(pool_start + PROTECTED_MODE_TABLES_SIZE, PAGE_TABLE_POOL_SIZE - PROTECTED_MODE_TABLES_SIZE);
    top_level_table = in_force;
  } else {
    // The loader's tables are left behind once CR3 is loaded: only what is mapped here and what
    // faults in later is reachable.
    set_up_pool(pool_start, PAGE_TABLE_POOL_SIZE);
    top_level_table = address_of(take_pool_page(&table_page_pool));
  }

  map_or_halt(image_start_address(), image_end_address());
  decompressor_state.active_boot_param_page = page;
  uint64_t page_address = address_of(page);
  map_or_halt(page_address, page_address + sizeof(boot_param_page));
  uint64_t cmdline = boot_cmdline_address();
  map_or_halt(cmdline, cmdline + CMDLINE_MAP_SIZE);
  // The loader's tables need not cover the extra-data records, and a fault while they are in
  // force would be served in tables not yet loaded, for ever. So the new tables, which already
  // hold the image (code, stack, pool) and the page, go into CR3 before the records are read.
  cpu_write_cr3(top_level_table);
  uint64_t node = page->setup_header.extra_data_head;
  for (int walked = 0; node && walked < EXTRA_DATA_WALK_MAX; walked++) {
    const auto* record = static_cast<const extra_data_node*>(physical_to_pointer(node));
    map_or_halt(node, node + sizeof(extra_data_node) + record->length);
    node = record->next;
  }
  // An SEV-SNP guest's CC blob and CPUID page are mapped after this, by the caller.
}

void ensure_identity_mapped(uint64_t start, uint64_t end) {
  map_or_halt(start, end);
}

int update_page_flags(uint64_t address, uint64_t set, uint64_t clear) {
  uint64_t* directory_entry = page_directory_entry(address);
  if (!directory_entry)
    return IDENTITY_MAP_OUT_OF_PAGES;
  if (*directory_entry & PTE_LARGE) {
    void* page = ident_map_info.alloc_page(ident_map_info.alloc_context);
    if (!page)
      return IDENTITY_MAP_OUT_OF_PAGES;
    auto* entries = static_cast<uint64_t*>(page);
    uint64_t base = *directory_entry & table_address_mask & ~(LARGE_PAGE_SIZE - 1);
    uint64_t flags = ident_map_info.large_page_flags & ~PTE_LARGE;
    for (uint64_t i = 0; i <= TABLE_INDEX_MASK; i++)
      entries[i] = (base + i * TABLE_PAGE_SIZE) | flags;
    *directory_entry = address_of(page) | ident_map_info.table_flags;
    cpu_write_cr3(top_level_table);
  }
  uint64_t& entry = table_at(entry_address(*directory_entry))[(address >> PT_SHIFT) & TABLE_INDEX_MASK];
  if ((set | clear) & encryption_mask) {
    // The page's lines must leave the caches under the old key before the bit changes.
    cpu_memory_fence();
    uint64_t page_start = address & ~(TABLE_PAGE_SIZE - 1);
    for (uint64_t line = page_start; line < page_start + TABLE_PAGE_SIZE; line += CACHE_LINE_SIZE)
      cpu_flush_cache_line(line);
  }
  entry = (entry | set) & ~clear;
  cpu_write_cr3(top_level_table);
  return 0;
}

int decrypt_mapping(uint64_t address) {
  return update_page_flags(address, 0, encryption_mask);
}

int encrypt_mapping(uint64_t address) {
  return update_page_flags(address, encryption_mask, 0);
}

int unmap_boot_page(uint64_t address) {
  return update_page_flags(address, 0, PTE_PRESENT);
}

void on_boot_page_fault(exception_frame* frame, uint64_t error_code) {
  uint64_t base = cpu_read_cr2() & ~(LARGE_PAGE_SIZE - 1);
  if (error_code & FAULT_UNEXPECTED_BITS)
    report_page_fault("Unexpected page-fault:", error_code, base, frame->rip);
  // Without an SEV-ES guest there is no GHCB page that could fault here. Only non-present
  // entries change, so no TLB flush is needed before the access is retried.
  if (kernel_ident_mapping_init(&ident_map_info, top_level_table, base, base + LARGE_PAGE_SIZE) != 0)
    halt_with_message(MAPPING_FAILED);
}

void tally_nmi() {
  ignored_nmi_total += 1;
}

void report_ignored_nmis() {
  if (ignored_nmi_total == 0)
    return;
  console_print("Spurious early NMIs ignored: ");
  console_print_number(static_cast<uint64_t>(ignored_nmi_total), 10, 1);
  console_print("\n");
}

void report_page_fault(const char* title, uint64_t error_code, uint64_t address, uint64_t instruction_pointer) {
  console_print(title);
  console_print("\nError Code: ");
  console_print_hex(error_code);
  console_print("\nCR2: 0x");
  console_print_hex(address);
  console_print("\nRIP relative to _head: 0x");
  console_print_hex(instruction_pointer - image_start_address());
  console_print("\n");
  halt_with_message("Stopping.\n");
}
