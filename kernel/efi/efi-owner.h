#pragma once
// Move-only owners of firmware resources for the EFI side, so that every early return
// releases what was acquired: pool blocks, page ranges and open files. Locals and members
// only: the image has no global constructors.

#include <cstdint>
#include <utility>

#include "kernel/efi/efi-calls.h"
#include "kernel/efi/page-allocation.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/system-table.h"

template <typename T, typename Deleter>
struct unique_owner {
  T value{};
  Deleter deleter{};

  unique_owner() = default;
  explicit unique_owner(T v, Deleter d = {}) : value(v), deleter(d) {}
  unique_owner(unique_owner&& o) : value(o.release()), deleter(o.deleter) {}
  unique_owner& operator=(unique_owner&& o) {
    if (this != &o) {
      reset();
      deleter = o.deleter;
      value = o.release();
    }
    return *this;
  }
  unique_owner(const unique_owner&) = delete;
  unique_owner& operator=(const unique_owner&) = delete;
  ~unique_owner() { reset(); }

  T get() const { return value; }
  [[nodiscard]] T release() {
    T v = value;
    value = T{};
    return v;
  }
  void reset() {
    if (value != T{})
      deleter(value);
    value = T{};
  }
};

struct pool_free {
  void operator()(void* p) const { efi_free_pool(p); }
};
template <typename T>
using pool_ptr = unique_owner<T*, pool_free>;

// Pages from allocate_pages_below, of size bytes.
struct pages_free {
  uint64_t size = 0;
  void operator()(efi_physical_address address) const { release_pages(size, address); }
};
using pages_owner = unique_owner<efi_physical_address, pages_free>;

struct file_close {
  void operator()(efi_file_protocol* file) const { file->Close(file); }
};
using file_owner = unique_owner<efi_file_protocol*, file_close>;
