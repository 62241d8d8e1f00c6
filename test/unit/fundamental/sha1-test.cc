#include "src/fundamental/sha1.h"

#include <string>
#include <vector>

#include "test/unit/boot/test-env.h"

namespace {

class sha1 : public stub_test {};

std::string hex(const uint8_t* digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < SHA1_DIGEST_SIZE; i++) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// Feeds the message in pieces whose sizes repeat from `pieces`.
std::string digest_in_pieces(const std::string& message, const std::vector<size_t>& pieces) {
  sha1_context ctx{};
  sha1_init_context(&ctx);
  size_t done = 0;
  for (size_t i = 0; done < message.size(); i++) {
    size_t n = std::min(pieces[i % pieces.size()], message.size() - done);
    sha1_process_bytes(message.data() + done, n, &ctx);
    done += n;
  }
  uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_finish(&ctx, digest);
  return hex(digest);
}

struct vector_case {
  const char* name;
  std::string message;
  const char* digest;
};

TEST_F(sha1, published_test_vectors_and_the_padding_edges) {
  const vector_case cases[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {"one million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // 55 bytes leave room for the length in the last block; 56 to 63 need one more.
      {"55 a", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {"56 a", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {"63 a", std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {"64 a", std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {"65 a", std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {"120 a", std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(digest_in_pieces(c.message, {c.message.size() + 1}), c.digest);
    // Byte by byte and in odd pieces, so every fill level of the buffer meets the padding.
    EXPECT_EQ(digest_in_pieces(c.message, {1}), c.digest);
    EXPECT_EQ(digest_in_pieces(c.message, {63, 1, 65, 997}), c.digest);
  }
}

TEST_F(sha1, the_bit_length_carries_into_the_high_half) {
  sha1_context ctx{};
  sha1_init_context(&ctx);
  ctx.total[0] = 0xfffffff8;  // one byte short of 2^32 bits
  const uint8_t byte = 'a';
  sha1_process_bytes(&byte, 1, &ctx);
  EXPECT_EQ(ctx.total[0], 0u);
  EXPECT_EQ(ctx.total[1], 1u);
}

}  // namespace
