// SHA-256: the block compression, the byte buffering around it and the final padding.

#include "src/fundamental/sha256.h"

#include <bit>

#include "src/fundamental/assert-hook.h"

namespace {

// Hashes a message of any length in 64-byte blocks, with all progress kept in the caller's
// context. sha256_process_bytes first tops up what waits in the buffer, then sends whole blocks
// through sha256_process_block to compress_one_block and keeps the tail. state and total cover
// compressed blocks only, so the message length so far is total + buffered. A context goes through
// init, the process calls and one finish, in that order; sha256_hash_buffer runs that sequence on
// a local context.
constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Byte loads keep this independent of alignment and host byte order; the compiler turns them
// into one swapped load.
inline uint32_t load_be32(const uint8_t* p) {
  // Each byte is widened before its shift: a plain uint8_t would promote to signed int, and 0x80
  // or more shifted by 24 would reach the sign bit. Bytes 61 62 63 80 load as 0x61626380.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t big_sigma0(uint32_t x) {
  return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}
inline uint32_t big_sigma1(uint32_t x) {
  return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}
inline uint32_t small_sigma0(uint32_t x) {
  return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3);
}
inline uint32_t small_sigma1(uint32_t x) {
  return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10);
}

// One round; the callers rotate the roles of the eight working variables instead of moving them.
inline void sha256_round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g,
                         uint32_t& h, uint32_t k_plus_w) {
  // The middle term takes the bit of f where e has a 1 and the bit of g where it has a 0. Sums
  // wrap mod 2^32, as the algorithm requires.
  uint32_t t1 = h + big_sigma1(e) + ((e & f) ^ (~e & g)) + k_plus_w;
  uint32_t t2 = big_sigma0(a) + ((a & b) ^ (a & c) ^ (b & c));
  // Only d and h change: d becomes the next round's e, and h the next round's a.
  d += t1;
  h = t1 + t2;
}

void compress_one_block(uint32_t state[8], const uint8_t* block) {
  uint32_t w[64];
  for (size_t i = 0; i < 16; i++)
    w[i] = load_be32(block + 4 * i);
  // Each word reaches back at most 16 places, so ascending order is required: w[16] comes from
  // w[14], w[9], w[1] and w[0].
  for (size_t i = 16; i < 64; i++)
    w[i] = small_sigma1(w[i - 2]) + w[i - 7] + small_sigma0(w[i - 15]) + w[i - 16];

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  // Each call shifts the arguments by one place; after eight rounds every variable has its first
  // role again, hence the step of 8.
  for (size_t i = 0; i < 64; i += 8) {
    sha256_round(a, b, c, d, e, f, g, h, ROUND_CONSTANTS[i + 0] + w[i + 0]);
    sha256_round(h, a, b, c, d, e, f, g, ROUND_CONSTANTS[i + 1] + w[i + 1]);
    sha256_round(g, h, a, b, c, d, e, f, ROUND_CONSTANTS[i + 2] + w[i + 2]);
    sha256_round(f, g, h, a, b, c, d, e, ROUND_CONSTANTS[i + 3] + w[i + 3]);
    sha256_round(e, f, g, h, a, b, c, d, ROUND_CONSTANTS[i + 4] + w[i + 4]);
    sha256_round(d, e, f, g, h, a, b, c, ROUND_CONSTANTS[i + 5] + w[i + 5]);
    sha256_round(c, d, e, f, g, h, a, b, ROUND_CONSTANTS[i + 6] + w[i + 6]);
    sha256_round(b, c, d, e, f, g, h, a, ROUND_CONSTANTS[i + 7] + w[i + 7]);
  }
  // The old state is added back in, which chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

void sha256_init_context(sha256_context* ctx) {
  fundamental_assert(ctx);
  for (size_t i = 0; i < 8; i++)
    ctx->state[i] = SHA256_INITIAL_STATE[i];
  // The buffer's bytes need no clearing, since only the first buffered bytes of it count as
  // message.
  ctx->total = 0;
  ctx->buffered = 0;
}

void sha256_process_block(const void* buffer, size_t len, sha256_context* ctx) {
  fundamental_assert(buffer);
  fundamental_assert(ctx);
  fundamental_assert_text(len % SHA256_BLOCK_SIZE == 0, "len % 64 == 0");
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  // The count is the message length mod 2^64 bytes; longer messages are not hashed at boot.
  ctx->total += len;
  // Bytes waiting in ctx->buffer are not looked at here, so a caller must deal with those first to
  // keep message order. A len of 0 changes nothing.
  for (size_t done = 0; done < len; done += SHA256_BLOCK_SIZE)
    compress_one_block(ctx->state, p + done);
}

void sha256_process_bytes(const void* buffer, size_t len, sha256_context* ctx) {
  fundamental_assert_text(buffer || len == 0, "buffer || len == 0");
  fundamental_assert(ctx);
  const uint8_t* p = static_cast<const uint8_t*>(buffer);

  // With 10 bytes waiting and len 200, add is 118 and both blocks are compressed; of the 82 bytes
  // left, 64 go directly below and 18 are buffered.
  if (ctx->buffered != 0) {
    size_t left_over = ctx->buffered;
    size_t add = sizeof(ctx->buffer) - left_over;
    if (add > len)
      add = len;
    __builtin_memcpy(ctx->buffer + left_over, p, add);
    size_t filled = left_over + add;
    // Exactly one full block stays buffered: finishing then pads into the second half.
    if (filled > SHA256_BLOCK_SIZE) {
      size_t whole = filled & ~(SHA256_BLOCK_SIZE - 1);
      sha256_process_block(ctx->buffer, whole, ctx);
      filled -= whole;
      // At most 63 bytes move down from offset 64 or later, so the ranges cannot overlap.
      __builtin_memcpy(ctx->buffer, ctx->buffer + whole, filled);
    }
    ctx->buffered = static_cast<uint32_t>(filled);
    p += add;
    len -= add;
  }

  if (len >= SHA256_BLOCK_SIZE) {
    size_t whole = len & ~(SHA256_BLOCK_SIZE - 1);
    if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0) {
      sha256_process_block(p, whole, ctx);
    } else {
      // The buffer is free as scratch space here: 64 or more bytes remain only if nothing is
      // buffered.
      for (size_t done = 0; done < whole; done += SHA256_BLOCK_SIZE) {
        __builtin_memcpy(ctx->buffer, p + done, SHA256_BLOCK_SIZE);
        sha256_process_block(ctx->buffer, SHA256_BLOCK_SIZE, ctx);
      }
    }
    p += whole;
    len -= whole;
  }

  // Only reached with bytes left when the buffer was emptied above, so they fit.
  if (len > 0) {
    __builtin_memcpy(ctx->buffer + ctx->buffered, p, len);
    ctx->buffered += static_cast<uint32_t>(len);
  }
}

uint8_t* sha256_finish_digest(sha256_context* ctx, uint8_t digest[SHA256_DIGEST_SIZE]) {
  fundamental_assert(ctx);
  fundamental_assert(digest);
  size_t used = ctx->buffered;
  // Taken before the padding is compressed, because sha256_process_block adds the padding's size
  // to total.
  uint64_t bits = (ctx->total + used) << 3;
  // The 0x80 byte and the 8-byte length need 9 bytes: 55 used bytes still fit one block, with no
  // zeros between, while 56 to 64 take two.
  size_t size = used < SHA256_BLOCK_SIZE - 8 ? SHA256_BLOCK_SIZE : 2 * SHA256_BLOCK_SIZE;

  ctx->buffer[used] = 0x80;
  __builtin_memset(ctx->buffer + used + 1, 0, size - 8 - used - 1);
  store_be32(ctx->buffer + size - 8, static_cast<uint32_t>(bits >> 32));
  store_be32(ctx->buffer + size - 4, static_cast<uint32_t>(bits));
  sha256_process_block(ctx->buffer, size, ctx);

  for (size_t i = 0; i < 8; i++)
    store_be32(digest + 4 * i, ctx->state[i]);
  return digest;
}

uint8_t* sha256_hash_buffer(const void* buffer, size_t len, uint8_t digest[SHA256_DIGEST_SIZE]) {
  sha256_context ctx{};
  sha256_init_context(&ctx);
  sha256_process_bytes(buffer, len, &ctx);
  return sha256_finish_digest(&ctx, digest);
}
