// SHA-1: the block compression, the byte buffering around it and the final padding.

#include "src/fundamental/sha1.h"

#include <bit>

#include "src/fundamental/assert-hook.h"

namespace {

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Bytes of the message already taken, mod 64: where the next byte goes in the buffer.
size_t buffered_bytes(const sha1_context* ctx) {
  return (ctx->total[0] >> 3) % SHA1_BLOCK_SIZE;
}

void count_bytes(sha1_context* ctx, size_t len) {
  uint64_t bits = (uint64_t{ctx->total[1]} << 32 | ctx->total[0]) + (uint64_t{len} << 3);
  ctx->total[0] = static_cast<uint32_t>(bits);
  ctx->total[1] = static_cast<uint32_t>(bits >> 32);
}

}  // namespace

void sha1_init_context(sha1_context* ctx) {
  fundamental_assert(ctx);
  for (size_t i = 0; i < 5; i++)
    ctx->state[i] = SHA1_INITIAL_STATE[i];
  ctx->total[0] = 0;
  ctx->total[1] = 0;
}

void sha1_process_block(sha1_context* ctx, const uint8_t block[SHA1_BLOCK_SIZE]) {
  fundamental_assert(ctx);
  fundamental_assert(block);
  uint32_t w[80];
  for (size_t i = 0; i < 16; i++)
    w[i] = load_be32(block + 4 * i);
  for (size_t i = 16; i < 80; i++)
    w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3], e = ctx->state[4];
  for (size_t i = 0; i < 80; i++) {
    uint32_t f = 0, k = 0;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
}

void sha1_process_bytes(const void* data, size_t len, sha1_context* ctx) {
  fundamental_assert_text(data || len == 0, "data || len == 0");
  fundamental_assert(ctx);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t used = buffered_bytes(ctx);
  count_bytes(ctx, len);

  if (used != 0) {
    size_t add = SHA1_BLOCK_SIZE - used;
    if (add > len) {
      __builtin_memcpy(ctx->buffer + used, p, len);
      return;
    }
    __builtin_memcpy(ctx->buffer + used, p, add);
    sha1_process_block(ctx, ctx->buffer);
    p += add;
    len -= add;
  }
  for (; len >= SHA1_BLOCK_SIZE; p += SHA1_BLOCK_SIZE, len -= SHA1_BLOCK_SIZE)
    sha1_process_block(ctx, p);
  if (len > 0)
    __builtin_memcpy(ctx->buffer, p, len);
}

void sha1_finish(sha1_context* ctx, uint8_t digest[SHA1_DIGEST_SIZE]) {
  fundamental_assert(ctx);
  fundamental_assert(digest);
  // Taken before the padding is fed, which counts its own bytes.
  uint8_t length[8];
  store_be32(length, ctx->total[1]);
  store_be32(length + 4, ctx->total[0]);

  static constexpr uint8_t PADDING[SHA1_BLOCK_SIZE] = {0x80};
  size_t used = buffered_bytes(ctx);
  size_t pad = used < 56 ? 56 - used : 120 - used;
  sha1_process_bytes(PADDING, pad, ctx);
  sha1_process_bytes(length, sizeof(length), ctx);

  for (size_t i = 0; i < 5; i++)
    store_be32(digest + 4 * i, ctx->state[i]);
}
