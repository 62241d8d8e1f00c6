// The C memory functions of the firmware image (the compiler emits calls to them); the host
// build uses its C library instead.

#include "src/boot/util.h"

extern "C" {
void* memcpy(void* dst, const void* src, size_t n) {
  return memcpy_internal(dst, src, n);
}
void* memmove(void* dst, const void* src, size_t n) {
  return memmove_internal(dst, src, n);
}
void* memset(void* p, int c, size_t n) {
  return memset_internal(p, c, n);
}
int memcmp(const void* a, const void* b, size_t n) {
  return memcmp_internal(a, b, n);
}
}
