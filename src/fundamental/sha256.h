#pragma once
// SHA-256 (FIPS 180-4) as an incremental hash over a caller-owned context.

#include <cstddef>
#include <cstdint>

constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA256_BLOCK_SIZE = 64;

struct sha256_context {
  uint32_t state[8];
  uint64_t total;     // bytes already compressed
  uint32_t buffered;  // bytes waiting in buffer
  // An incomplete block; while finishing, up to two blocks of padding.
  alignas(uint32_t) uint8_t buffer[2 * SHA256_BLOCK_SIZE];
};

// The FIPS 180-4 initial hash value.
inline constexpr uint32_t SHA256_INITIAL_STATE[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Sets the initial hash value and empties the buffer.
void sha256_init_context(sha256_context* ctx);

// Adds len bytes; buffer may be null only when len is 0 (an assertion).
void sha256_process_bytes(const void* buffer, size_t len, sha256_context* ctx);

// Compresses len / 64 whole blocks; len is a multiple of 64 and buffer is not null.
void sha256_process_block(const void* buffer, size_t len, sha256_context* ctx);

// Pads, compresses the padding and writes the 32-byte digest to digest, which it returns. The
// context is spent afterwards.
uint8_t* sha256_finish_digest(sha256_context* ctx, uint8_t digest[SHA256_DIGEST_SIZE]);

// The digest of one buffer; buffer may be null only when len is 0.
uint8_t* sha256_hash_buffer(const void* buffer, size_t len, uint8_t digest[SHA256_DIGEST_SIZE]);
