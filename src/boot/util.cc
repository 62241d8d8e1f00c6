// Memory primitives, allocation and sorting.

#include "src/boot/util.h"

#include "src/boot/efi-log.h"

void* memcpy_internal(void* dst, const void* src, size_t n) {
  if (!dst || !src || n == 0)
    return dst;
  if (BS) {
    BS->CopyMem(dst, src, n);
    return dst;
  }
  // Volatile keeps the compiler from turning the loop back into a memcpy call.
  volatile uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < n; i++)
    d[i] = s[i];
  return dst;
}

void* memmove_internal(void* dst, const void* src, size_t n) {
  if (!dst || !src || n == 0)
    return dst;
  if (BS) {
    // CopyMem is defined for overlapping buffers.
    BS->CopyMem(dst, src, n);
    return dst;
  }
  volatile uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  if (reinterpret_cast<uintptr_t>(d) < reinterpret_cast<uintptr_t>(s)) {
    for (size_t i = 0; i < n; i++)
      d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; i--)
      d[i - 1] = s[i - 1];
  }
  return dst;
}

void* memset_internal(void* p, int c, size_t n) {
  if (!p || n == 0)
    return p;
  if (BS) {
    BS->SetMem(p, n, static_cast<uint8_t>(c));
    return p;
  }
  volatile uint8_t* d = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; i++)
    d[i] = static_cast<uint8_t>(c);
  return p;
}

int memcmp_internal(const void* a, const void* b, size_t n) {
  if (a == b || n == 0)
    return 0;
  if (!a)
    return -1;
  if (!b)
    return 1;
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i])
      return x[i] < y[i] ? -1 : 1;
  return 0;
}

void* xmalloc(size_t size) {
  void* p = nullptr;
  stub_assert(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
  return p;
}

void* xmalloc_multiply(size_t n, size_t size) {
  stub_assert_text(mul_safe(size, n, &size), "MUL_ASSIGN_SAFE(&size, n)");
  return xmalloc(size);
}

void* xrealloc(void* p, size_t old_size, size_t new_size) {
  stub_assert(p || old_size == 0);
  void* t = xmalloc(new_size);
  memcpy_internal(t, p, old_size < new_size ? old_size : new_size);
  xfree(p);
  return t;
}

void xfree(void* p) {
  if (!p)
    return;
  BS->FreePool(p);
}

page_range xmalloc_pages(efi_allocate_type type, efi_memory_type memory_type, size_t n_pages,
                         efi_physical_address addr) {
  stub_assert(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
  return {addr, n_pages};
}

page_range xmalloc_aligned_pages(efi_allocate_type type, efi_memory_type memory_type, size_t n_pages, size_t alignment,
                                 efi_physical_address addr) {
  stub_assert_text(alignment != 0 && (alignment & (alignment - 1)) == 0, "ISPOWEROF2(alignment)");
  if (alignment <= EFI_PAGE_SIZE)
    return xmalloc_pages(type, memory_type, n_pages, addr);

  size_t extra_pages = alignment / EFI_PAGE_SIZE;
  size_t total_pages = 0;
  stub_assert_text(add_safe(n_pages, extra_pages, &total_pages), "INC_SAFE(&total_pages, extra_pages)");
  stub_assert(BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS);

  uint64_t mask = static_cast<uint64_t>(alignment) - 1;
  uint64_t aligned = (addr + mask) < addr ? UINT64_MAX : (addr + mask) & ~mask;
  size_t unaligned_pages = static_cast<size_t>((aligned - addr) / EFI_PAGE_SIZE);
  if (unaligned_pages > 0)
    stub_assert(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);

  size_t remaining_pages = extra_pages - unaligned_pages;
  if (remaining_pages > 0)
    stub_assert_text(BS->FreePages(aligned + n_pages * EFI_PAGE_SIZE, remaining_pages) == EFI_SUCCESS,
                     "BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS");
  return {aligned, n_pages};
}

void sort_pointer_array(void** array, size_t n_members, int (*compare)(const void* a, const void* b)) {
  stub_assert(array || n_members == 0);
  if (n_members < 2)
    return;
  for (size_t i = 1; i < n_members; i++) {
    void* entry = array[i];
    size_t k = i;
    for (; k > 0 && compare(array[k - 1], entry) > 0; k--)
      array[k] = array[k - 1];
    array[k] = entry;
  }
}

const void* find_configuration_table(const efi_guid& guid) {
  for (size_t i = 0; i < ST->NumberOfTableEntries; i++)
    if (efi_guid_equal(ST->ConfigurationTable[i].VendorGuid, guid))
      return ST->ConfigurationTable[i].VendorTable;
  return nullptr;
}
