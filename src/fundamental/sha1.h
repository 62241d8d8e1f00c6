#pragma once
// SHA-1 (FIPS 180-4) as an incremental hash over a caller-owned context. It serves the hardware
// IDs only, which are name-based UUIDs defined over SHA-1; nothing here is used for trust.

#include <cstddef>
#include <cstdint>

constexpr size_t SHA1_DIGEST_SIZE = 20;
constexpr size_t SHA1_BLOCK_SIZE = 64;

struct sha1_context {
  uint32_t state[5];
  uint32_t total[2];  // message length in bits, low half first
  uint8_t buffer[SHA1_BLOCK_SIZE];
};

// The FIPS 180-4 initial hash value.
inline constexpr uint32_t SHA1_INITIAL_STATE[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Sets the initial hash value and an empty message.
void sha1_init_context(sha1_context* ctx);

// Adds len bytes; data may be null only when len is 0 (an assertion). Whole blocks go to
// sha1_process_block, the rest waits in the buffer.
void sha1_process_bytes(const void* data, size_t len, sha1_context* ctx);

// Compresses one 64-byte block into the chaining words; the length is not counted here.
void sha1_process_block(sha1_context* ctx, const uint8_t block[SHA1_BLOCK_SIZE]);

// Pads (0x80, zeros up to 56 mod 64, the 64-bit big-endian bit length) and writes the digest, the
// five words big-endian. The context is spent afterwards.
void sha1_finish(sha1_context* ctx, uint8_t digest[SHA1_DIGEST_SIZE]);
