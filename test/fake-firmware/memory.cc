/*
 * Serves pool from malloc and pages from mmap, and keeps books of what is live. install makes one
 * object the active one and points the boot services at functions that find it through a file-wide
 * pointer. Allocations pass the injected failures before they reach the host and are then entered
 * in the books; frees are accepted only for what the books hold. On destruction, leaks compares
 * the books with the kept sets, and then everything left goes back to the host.
 */
#include "test/fake-firmware/memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

fake_memory* active = nullptr;

fake_memory& memory() {
  if (!active) {
    std::fprintf(stderr, "memory service called without fake_memory\n");
    std::abort();
  }
  return *active;
}

efi_status EFIAPI fake_allocate_pool(efi_memory_type type, size_t size, void** buffer) {
  fake_memory& m = memory();
  if (!buffer)
    return EFI_INVALID_PARAMETER;
  // This countdown stops at 0 and stays there, so a value of 2 lets two calls past and refuses
  // each later one. A call refused here does not use up a step of should_fail.
  if (m.fail_pool_after == 0)
    return EFI_OUT_OF_RESOURCES;
  if (m.fail_pool_after > 0)
    m.fail_pool_after--;
  if (m.should_fail())
    return EFI_OUT_OF_RESOURCES;
  // malloc(0) may return null, which would look like a failure, so an empty block takes one byte
  // but is booked with size 0.
  void* p = std::malloc(size ? size : 1);
  if (!p)
    return EFI_OUT_OF_RESOURCES;
  std::memset(p, 0xa5, size);  // stale bytes, so a missed write shows
  m.pool[p] = size;
  m.pool_blocks[p] = type;
  m.pool_allocations++;
  *buffer = p;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_free_pool(void* buffer) {
  fake_memory& m = memory();
  auto it = m.pool.find(buffer);
  // An unknown or already freed pointer must not reach std::free, which would corrupt the host
  // heap.
  if (it == m.pool.end()) {
    std::fprintf(stderr, "FreePool of %p, which is no live pool block\n", buffer);
    m.bad_frees++;
    return EFI_INVALID_PARAMETER;
  }
  m.pool.erase(it);
  m.pool_blocks.erase(buffer);
  std::free(buffer);
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_allocate_pages(efi_allocate_type type, efi_memory_type memory_type, size_t n_pages,
                                      efi_physical_address* address) {
  fake_memory& m = memory();
  if (!address || type >= MaxAllocateType)
    return EFI_INVALID_PARAMETER;
  // The bound keeps the shift to bytes from overflowing.
  if (n_pages == 0 || n_pages > (SIZE_MAX >> EFI_PAGE_SHIFT))
    return EFI_OUT_OF_RESOURCES;
  if (m.should_fail())
    return EFI_OUT_OF_RESOURCES;
  size_t bytes = n_pages << EFI_PAGE_SHIFT;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  void* hint = nullptr;
  if (type == AllocateAddress) {
    hint = reinterpret_cast<void*>(*address);
    // An occupied range makes mmap fail instead of replacing what is mapped there. Kernels that do
    // not know the flag treat the address as a hint, hence the comparison after the call.
    flags |= MAP_FIXED_NOREPLACE;
  } else if (type == AllocateMaxAddress && *address <= 0xffffffffu) {
    flags |= MAP_32BIT;  // the only way to get low memory from the host
  }
  // Loader code runs where it was loaded, as it does in the firmware.
  const int protection = PROT_READ | PROT_WRITE | (memory_type == EfiLoaderCode ? PROT_EXEC : 0);
  void* p = mmap(hint, bytes, protection, flags, -1, 0);
  if (p == MAP_FAILED)
    return EFI_OUT_OF_RESOURCES;
  uint64_t addr = reinterpret_cast<uintptr_t>(p);
  // The maximum is the last byte allowed: one page at 0x7fff000 ends at 0x7ffffff, so that limit
  // passes and 0x7fffffe does not.
  if ((type == AllocateMaxAddress && addr + bytes - 1 > *address) || (type == AllocateAddress && addr != *address)) {
    munmap(p, bytes);
    return EFI_OUT_OF_RESOURCES;
  }
  if (m.page_fill)
    std::memset(p, *m.page_fill, bytes);
  // Booking single pages lets a caller free part of an allocation.
  for (size_t i = 0; i < n_pages; i++) {
    m.pages.insert(addr + (i << EFI_PAGE_SHIFT));
    m.page_types[addr + (i << EFI_PAGE_SHIFT)] = memory_type;
  }
  m.page_allocations++;
  *address = addr;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_free_pages(efi_physical_address address, size_t n_pages) {
  fake_memory& m = memory();
  // All pages are checked before one is dropped, so a refused free leaves the books and the
  // mapping as they were.
  for (size_t i = 0; i < n_pages; i++)
    if (!m.pages.count(address + (i << EFI_PAGE_SHIFT))) {
      m.bad_frees++;
      return EFI_NOT_FOUND;
    }
  for (size_t i = 0; i < n_pages; i++) {
    m.pages.erase(address + (i << EFI_PAGE_SHIFT));
    m.page_types.erase(address + (i << EFI_PAGE_SHIFT));
  }
  munmap(reinterpret_cast<void*>(address), n_pages << EFI_PAGE_SHIFT);
  return EFI_SUCCESS;
}

void EFIAPI fake_copy_mem(void* destination, const void* source, size_t length) {
  // CopyMem allows overlapping buffers, which memcpy does not.
  std::memmove(destination, source, length);
}

void EFIAPI fake_set_mem(void* buffer, size_t size, uint8_t value) {
  std::memset(buffer, value, size);
}

}  // namespace

// Pool and page allocations share this countdown. After fail_after(2, 1), two calls bring it to 0,
// the third fails and uses the one failure, and the fourth finds none left, sets -1 and succeeds.
bool fake_memory::should_fail() {
  if (fail_countdown_ < 0)
    return false;
  if (fail_countdown_ == 0) {
    if (failures_left_ == 0) {
      fail_countdown_ = -1;
      return false;
    }
    failures_left_--;
    return true;
  }
  fail_countdown_--;
  return false;
}

void fake_memory::install(fake_firmware& fw) {
  active = this;
  fake_firmware::add_accounting(
      this, [](void* piece, const std::string& why) { static_cast<fake_memory*>(piece)->keep_live(why); });
  fw.boot_services.AllocatePool = fake_allocate_pool;
  fw.boot_services.FreePool = fake_free_pool;
  fw.boot_services.AllocatePages = fake_allocate_pages;
  fw.boot_services.FreePages = fake_free_pages;
  fw.boot_services.CopyMem = fake_copy_mem;
  fw.boot_services.SetMem = fake_set_mem;
}

void fake_memory::keep_live(const std::string& why) {
  // Repeated calls add to the kept sets. A kept block that is freed later needs no removal here,
  // since leaks walks only the live books.
  for (const auto& [p, size] : pool)
    kept_pool_.insert(p);
  kept_pages_.insert(pages.begin(), pages.end());
  kept_why_ = why;
}

std::string fake_memory::leaks() const {
  size_t blocks = 0;
  size_t bytes = 0;
  for (const auto& [p, size] : pool)
    if (!kept_pool_.count(p)) {
      blocks++;
      bytes += size;
    }
  size_t live = 0;
  for (uint64_t page : pages)
    live += kept_pages_.count(page) ? 0 : 1;
  if (blocks == 0 && live == 0)
    return {};
  return "the fake firmware still holds " + std::to_string(blocks) + " pool block(s) of " + std::to_string(bytes) +
         " byte(s) and " + std::to_string(live) + " page(s) nobody freed";
}

fake_memory::~fake_memory() {
  fake_firmware::remove_accounting(this);
  if (std::string leaked = leaks(); !leaked.empty())
    fake_firmware_report_leak(leaked);
  // Kept blocks are released too, so their memory must not be used after this object is gone.
  for (auto& [p, size] : pool)
    std::free(p);
  // The books hold no allocation sizes, so pages are unmapped one at a time.
  for (uint64_t page : pages)
    munmap(reinterpret_cast<void*>(page), EFI_PAGE_SIZE);
  // An object installed later stays active.
  if (active == this)
    active = nullptr;
}

// Test programs on GoogleTest replace this with one that fails the current test.
__attribute__((weak)) void fake_firmware_report_leak(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}
