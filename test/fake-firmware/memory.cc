#include "test/fake-firmware/memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace {

fake_memory* active = nullptr;

efi_status EFIAPI fake_allocate_pool(efi_memory_type, size_t size, void** buffer) {
  if (!buffer)
    return EFI_INVALID_PARAMETER;
  if (active->should_fail())
    return EFI_OUT_OF_RESOURCES;
  void* p = std::malloc(size ? size : 1);
  if (!p)
    return EFI_OUT_OF_RESOURCES;
  active->pool[p] = size;
  active->pool_allocations++;
  *buffer = p;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_free_pool(void* buffer) {
  auto it = active->pool.find(buffer);
  if (it == active->pool.end()) {
    active->bad_frees++;
    return EFI_INVALID_PARAMETER;
  }
  active->pool.erase(it);
  std::free(buffer);
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_allocate_pages(efi_allocate_type type, efi_memory_type memory_type, size_t n_pages,
                                      efi_physical_address* memory) {
  if (!memory || type >= MaxAllocateType)
    return EFI_INVALID_PARAMETER;
  if (n_pages == 0 || n_pages > (SIZE_MAX >> EFI_PAGE_SHIFT))
    return EFI_OUT_OF_RESOURCES;
  if (active->should_fail())
    return EFI_OUT_OF_RESOURCES;
  size_t bytes = n_pages << EFI_PAGE_SHIFT;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  void* hint = nullptr;
  if (type == AllocateAddress) {
    hint = reinterpret_cast<void*>(*memory);
    flags |= MAP_FIXED_NOREPLACE;
  } else if (type == AllocateMaxAddress && *memory <= 0xffffffffu) {
    flags |= MAP_32BIT;  // the only way to get low memory from the host
  }
  // Loader code runs where it was loaded, as it does in the firmware.
  const int protection = PROT_READ | PROT_WRITE | (memory_type == EfiLoaderCode ? PROT_EXEC : 0);
  void* p = mmap(hint, bytes, protection, flags, -1, 0);
  if (p == MAP_FAILED)
    return EFI_OUT_OF_RESOURCES;
  uint64_t addr = reinterpret_cast<uintptr_t>(p);
  if ((type == AllocateMaxAddress && addr + bytes - 1 > *memory) || (type == AllocateAddress && addr != *memory)) {
    munmap(p, bytes);
    return EFI_OUT_OF_RESOURCES;
  }
  if (active->page_fill)
    std::memset(p, *active->page_fill, bytes);
  for (size_t i = 0; i < n_pages; i++)
    active->pages.insert(addr + (i << EFI_PAGE_SHIFT));
  active->page_allocations++;
  *memory = addr;
  return EFI_SUCCESS;
}

efi_status EFIAPI fake_free_pages(efi_physical_address memory, size_t n_pages) {
  for (size_t i = 0; i < n_pages; i++)
    if (!active->pages.count(memory + (i << EFI_PAGE_SHIFT))) {
      active->bad_frees++;
      return EFI_NOT_FOUND;
    }
  for (size_t i = 0; i < n_pages; i++)
    active->pages.erase(memory + (i << EFI_PAGE_SHIFT));
  munmap(reinterpret_cast<void*>(memory), n_pages << EFI_PAGE_SHIFT);
  return EFI_SUCCESS;
}

void EFIAPI fake_copy_mem(void* destination, const void* source, size_t length) {
  std::memmove(destination, source, length);
}

void EFIAPI fake_set_mem(void* buffer, size_t size, uint8_t value) { std::memset(buffer, value, size); }

}  // namespace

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
  fw.boot_services.AllocatePool = fake_allocate_pool;
  fw.boot_services.FreePool = fake_free_pool;
  fw.boot_services.AllocatePages = fake_allocate_pages;
  fw.boot_services.FreePages = fake_free_pages;
  fw.boot_services.CopyMem = fake_copy_mem;
  fw.boot_services.SetMem = fake_set_mem;
}

fake_memory::~fake_memory() {
  for (auto& [p, size] : pool)
    std::free(p);
  for (uint64_t page : pages)
    munmap(reinterpret_cast<void*>(page), EFI_PAGE_SIZE);
  if (active == this)
    active = nullptr;
}
