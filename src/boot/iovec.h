#pragma once
// A byte range {address, length}: how initrd parts, archives and kernel images are passed around.
// Whether it owns its bytes is the holder's contract, not the type's.

#include <cstddef>

struct iovec {
  void* iov_base;
  size_t iov_len;
};

// Holds bytes.
constexpr bool iovec_is_set(const iovec& v) {
  return v.iov_base && v.iov_len > 0;
}
// Either holds bytes or is the empty range {null, 0}; a length without an address is not valid.
constexpr bool iovec_is_valid(const iovec& v) {
  return v.iov_base || v.iov_len == 0;
}
