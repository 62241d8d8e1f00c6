#pragma once
// Move-only owners of firmware resources for the EFI side, so that every early return
// releases what was acquired: pool blocks, page ranges and open files. Locals and members
// only: the image has no global constructors.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-calls.h"
#include "platform/arith.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/status.h"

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
  void operator()(void* p) const { efi_free_pool(p); }
};
template <typename T>
using pool_ptr = unique_owner<T*, pool_free>;

// A pool block of the type and size: *out_block holds it on success and is untouched otherwise.
template <typename T>
efi_status pool_allocate(efi_memory_type type, size_t size, pool_ptr<T>* out_block) {
  void* raw = nullptr;
  efi_status s = efi_allocate_pool(type, size, &raw);
  if (s != EFI_SUCCESS)
    return s;
  *out_block = pool_ptr<T>{static_cast<T*>(raw)};
  return EFI_SUCCESS;
}

// Every handle with the protocol: *out_handles holds the firmware's block and *out_count its
// length on success; both are untouched otherwise.
inline efi_status handles_by_protocol(const efi_guid& guid, size_t* out_count, pool_ptr<efi_handle>* out_handles) {
  size_t count = 0;
  efi_handle* raw = nullptr;
  efi_status s = efi_locate_handle_buffer(guid, &count, &raw);
  pool_ptr<efi_handle> handles{raw};  // adopted before the status is looked at
  if (s != EFI_SUCCESS)
    return s;
  *out_count = count;
  *out_handles = std::move(handles);
  return EFI_SUCCESS;
}

// A pool block of size bytes that held secrets: cleared before it goes back.
inline void wipe_and_free(void* block, size_t size) {
  boot_memset(block, 0, size);
  efi_free_pool(block);
}
struct secret_free {
  size_t size = 0;
  void operator()(void* p) const { wipe_and_free(p, size); }
};

// Pages holding size bytes (whole pages from the start); nothing is freed for size 0.
struct pages_free {
  uint64_t size = 0;
  void operator()(efi_physical_address address) const {
    if (size != 0)
      efi_free_pages(address, pages_for_bytes(size));
  }
};
using pages_owner = unique_owner<efi_physical_address, pages_free>;

struct file_close {
  void operator()(efi_file_protocol* file) const { efi_file_close(file); }
};
using file_owner = unique_owner<efi_file_protocol*, file_close>;
