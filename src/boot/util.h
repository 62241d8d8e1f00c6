#pragma once
// Memory primitives, the allocation family and resource owners.

#include <cstddef>
#include <cstdint>

#include "platform/efi/boot-services.h"
#include "src/boot/efi-globals.h"

// The image's memcpy/memset/memcmp/memmove are these (the firmware build links them under the
// C names). They do nothing for null pointers or a zero length, and use the firmware's
// CopyMem/SetMem once BS is known. memcmp_internal returns -1, 0 or 1; null sorts first.
void* memcpy_internal(void* dst, const void* src, size_t n);
void* memmove_internal(void* dst, const void* src, size_t n);
void* memset_internal(void* p, int c, size_t n);
int memcmp_internal(const void* a, const void* b, size_t n);

constexpr bool mul_safe(size_t a, size_t b, size_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}
constexpr bool add_safe(size_t a, size_t b, size_t* out) {
  return !__builtin_add_overflow(a, b, out);
}

// A fixed-size copy the compiler turns into plain loads: no firmware call per field, and no
// alignment assumed.
template <typename T>
T read_at(const void* base, size_t offset) {
  T value{};
  __builtin_memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return value;
}

// Pool allocations of EfiLoaderData. None returns null: refusal or size overflow halts through an
// assertion. The caller owns the result and frees it with xfree.
void* xmalloc(size_t size);
void* xmalloc_multiply(size_t n, size_t size);
void* xrealloc(void* p, size_t old_size, size_t new_size);
void xfree(void* p);

template <typename T>
T* xnew_array(size_t n) {
  return static_cast<T*>(xmalloc_multiply(n, sizeof(T)));
}

struct page_range {
  uint64_t addr;
  uint64_t n_pages;
};

// addr is the upper limit for AllocateMaxAddress and the address for AllocateAddress.
page_range xmalloc_pages(efi_allocate_type type, efi_memory_type memory_type, size_t n_pages,
                         efi_physical_address addr);
// As xmalloc_pages, with addr a multiple of alignment (a power of two).
page_range xmalloc_aligned_pages(efi_allocate_type type, efi_memory_type memory_type, size_t n_pages, size_t alignment,
                                 efi_physical_address addr);

// Stable insertion sort of an array of pointers.
void sort_pointer_array(void** array, size_t n_members, int (*compare)(const void* a, const void* b));

// A move-only owner; the deleter carries what the release needs. Members are private: nobody
// writes through them.
template <typename T, typename Deleter>
class unique_owner {
 public:
  unique_owner() = default;
  explicit unique_owner(T value, Deleter deleter = {}) : value_(value), deleter_(deleter) {}
  unique_owner(unique_owner&& other) : value_(other.release()), deleter_(other.deleter_) {}
  unique_owner& operator=(unique_owner&& other) {
    if (this != &other) {
      Deleter deleter = other.deleter_;
      reset(other.release(), deleter);
    }
    return *this;
  }
  unique_owner(const unique_owner&) = delete;
  unique_owner& operator=(const unique_owner&) = delete;
  ~unique_owner() { reset(); }

  T get() const { return value_; }
  const Deleter& deleter() const { return deleter_; }
  explicit operator bool() const { return value_ != T{}; }
  [[nodiscard]] T release() {
    T value = value_;
    value_ = T{};
    return value;
  }
  // Frees what it holds, then holds value.
  void reset(T value = T{}, Deleter deleter = {}) {
    if (value_ != T{})
      deleter_(value_);
    value_ = value;
    deleter_ = deleter;
  }

 private:
  T value_{};
  Deleter deleter_{};
};

struct pool_free {
  void operator()(void* p) const { xfree(p); }
};
template <typename T>
using pool_ptr = unique_owner<T*, pool_free>;

struct pages_free {
  uint64_t n_pages;
  void operator()(efi_physical_address addr) const { BS->FreePages(addr, n_pages); }
};
using pages_owner = unique_owner<efi_physical_address, pages_free>;

// For buffers that held secrets: wiped before they go back to the firmware. The one definition of
// wipe-and-free; everything that wipes a pool buffer before freeing it goes through it.
struct secret_free {
  size_t size;
  void operator()(void* p) const {
    memset_internal(p, 0, size);
    xfree(p);
  }
};
template <typename T>
using secret_ptr = unique_owner<T*, secret_free>;

// The table of the first configuration-table entry with guid, or null. Only that first entry
// counts, even when its pointer is null.
const void* find_configuration_table(const efi_guid& guid);
