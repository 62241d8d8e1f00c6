/* The C library facilities zstd's decompression sources need, for a build without a C library.
 * Forced in front of every zstd source: it defines the include guards of zstd's own dependency
 * header, so that header adds nothing. Copying goes to the kernel's own memcpy, memmove and
 * memset (or the host's, in host builds); allocation always fails, so only a static context
 * in a caller-given workspace can be used. */
#ifndef CORVANE_ZSTD_DEPS_H
#define CORVANE_ZSTD_DEPS_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

/* The kernel's string library provides these with C linkage; a few zstd sources call them by
 * name rather than through the macros below. */
void* memcpy(void* dest, const void* src, size_t n);
void* memmove(void* dest, const void* src, size_t n);
void* memset(void* s, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);

#define ZSTD_DEPS_COMMON
#define ZSTD_memcpy(d, s, l) __builtin_memcpy((d), (s), (l))
#define ZSTD_memmove(d, s, l) __builtin_memmove((d), (s), (l))
#define ZSTD_memset(p, v, l) __builtin_memset((p), (v), (l))

#define ZSTD_DEPS_MALLOC
#define ZSTD_malloc(s) ((void)(s), (void*)0)
#define ZSTD_calloc(n, s) ((void)(n), (void)(s), (void*)0)
#define ZSTD_free(p) ((void)(p))

#define ZSTD_DEPS_MATH64
#define ZSTD_div64(dividend, divisor) ((dividend) / (divisor))

/* Only debug builds of zstd (DEBUGLEVEL >= 1) want assert() and printing; ours never are. */
#define ZSTD_DEPS_ASSERT
#define ZSTD_DEPS_IO
#define ZSTD_DEPS_STDINT

/* xxhash would take static_assert from <assert.h>, which a build without a C library lacks. */
#define XXH_STATIC_ASSERT(c) \
  do {                       \
    _Static_assert((c), #c); \
  } while (0)

#endif
