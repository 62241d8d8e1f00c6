// The C names of the kernel image's memory and string primitives: the compiler emits calls to
// memcpy, memset and memmove, and zstd calls them too. Linked only into the image; host builds
// use the C library under these names.

#include "kernel/decompressor/string-lib.h"

extern "C" {
void* memset(void* dest, int byte, size_t n) {
  return boot_memset(dest, byte, n);
}
void* memmove(void* dest, const void* src, size_t n) {
  return boot_memmove(dest, src, n);
}
void* memcpy(void* dest, const void* src, size_t n) {
  return boot_memcpy(dest, src, n);
}
int strcmp(const char* a, const char* b) {
  return boot_strcmp(a, b);
}
int strncmp(const char* a, const char* b, size_t n) {
  return boot_strncmp(a, b, n);
}
size_t strlen(const char* s) {
  return boot_strlen(s);
}
size_t strnlen(const char* s, size_t max) {
  return boot_strnlen(s, max);
}
char* strstr(const char* haystack, const char* needle) {
  return boot_strstr(haystack, needle);
}
char* strchr(const char* s, int c) {
  return boot_strchr(s, c);
}
}
