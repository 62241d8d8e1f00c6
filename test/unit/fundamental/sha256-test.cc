/*
 * Checks the SHA-256 code against fixed hex digests and shows that the way a message is cut up
 * doesn't change the result. The helpers turn a message into hex text by two roads: digest_of
 * hashes it in one call, digest_in_pieces runs init, repeated sha256_process_bytes calls and
 * finish on one context. Tests compare both roads with the same expected string, then drive the
 * context by hand where they need to see its byte total, chosen split points or the assertions.
 */
#include "src/fundamental/sha256.h"

#include <cstring>
#include <string>
#include <vector>

#include "test/unit/boot/test-env.h"

namespace {

class sha256 : public stub_test {};

std::string hex(const uint8_t* digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < SHA256_DIGEST_SIZE; i++) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

std::string digest_of(const void* data, size_t len) {
  uint8_t digest[SHA256_DIGEST_SIZE];
  // The pointer returned by the hash call goes straight into hex, so the test also depends on that
  // call returning the digest buffer. The text is built before the local array goes away.
  return hex(sha256_hash_buffer(data, len, digest));
}

// Hashes the message in pieces whose sizes repeat from `pieces`.
std::string digest_in_pieces(const uint8_t* data, size_t len, const std::vector<size_t>& pieces) {
  sha256_context ctx{};
  sha256_init_context(&ctx);
  size_t done = 0;
  // Counts bytes, not rounds: an empty message makes no process call at all. The list must not be
  // empty, and a list of zeros alone would never end. With {1, 997} a million bytes go as 1002
  // pairs, then 1 and a last piece cut from 997 to 3.
  for (size_t i = 0; done < len; i++) {
    size_t n = std::min(pieces[i % pieces.size()], len - done);
    sha256_process_bytes(data + done, n, &ctx);
    done += n;
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  return hex(sha256_finish_digest(&ctx, digest));
}

// 131 is odd, so the bytes run through all 256 values before they repeat: 7, 138, 13 and so on.
// Blocks next to each other therefore differ, and a swapped or repeated block changes the digest,
// which a run of equal letters would hide.
std::vector<uint8_t> pattern(size_t len) {
  std::vector<uint8_t> out(len);
  for (size_t i = 0; i < len; i++)
    out[i] = static_cast<uint8_t>(i * 131 + 7);
  return out;
}
constexpr const char* PATTERN_300_DIGEST = "cf2eb35169ce035ca6dfb9c3a303d1495473b02fd17c5635008f1e659b733d8f";

struct vector_case {
  const char* name;
  std::string message;
  const char* digest;
};

TEST_F(sha256, published_test_vectors) {
  const vector_case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(digest_of(c.message.data(), c.message.size()), c.digest);
    // The same through many unaligned calls, so the buffered road meets every vector too.
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.message.data());
    EXPECT_EQ(digest_in_pieces(bytes, c.message.size(), {1, 997}), c.digest);
  }
}

TEST_F(sha256, padding_around_the_block_end) {
  // 55 bytes leave room for the length in the last block; 56 to 63 need another block, and so
  // does a message that is exactly one full block.
  struct padding_case {
    size_t len;
    uint64_t compressed;  // bytes through the compression once finished
    const char* digest;
  };
  // Padding adds at least 9 bytes, a marker and an 8-byte length, and rounds up to 64: 55 + 9 = 64
  // fits one block, 56 + 9 = 65 takes two, and 120 + 9 = 129 takes three, 192 bytes.
  const padding_case cases[] = {
      {55, 64, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, 128, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, 128, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, 128, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, 128, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {119, 128, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {120, 192, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {128, 192, "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::string message(c.len, 'a');
    // Byte by byte, so a whole block can sit in the buffer when finishing starts.
    sha256_context ctx{};
    sha256_init_context(&ctx);
    for (char ch : message)
      sha256_process_bytes(&ch, 1, &ctx);
    uint8_t digest[SHA256_DIGEST_SIZE];
    EXPECT_EQ(hex(sha256_finish_digest(&ctx, digest)), c.digest);
    // Finishing must leave the total in the context, counting the padding as well as the message.
    EXPECT_EQ(ctx.total, c.compressed);
    EXPECT_EQ(digest_of(message.data(), message.size()), c.digest);
  }
}

TEST_F(sha256, every_split_around_the_block_size_gives_the_same_digest) {
  std::vector<uint8_t> message = pattern(300);
  ASSERT_EQ(digest_of(message.data(), message.size()), PATTERN_300_DIGEST);
  // First and second piece each 0..129 bytes: every fill level of the buffer, including a full
  // block and the full two-block buffer, meets every next length.
  for (size_t first = 0; first <= 129; first++)
    for (size_t second = 0; second <= 129; second++) {
      sha256_context ctx{};
      sha256_init_context(&ctx);
      sha256_process_bytes(message.data(), first, &ctx);
      sha256_process_bytes(message.data() + first, second, &ctx);
      // The first two pieces take at most 258 of the 300 bytes, so at least 42 remain and the
      // subtraction can't wrap.
      sha256_process_bytes(message.data() + first + second, message.size() - first - second, &ctx);
      uint8_t digest[SHA256_DIGEST_SIZE];
      ASSERT_EQ(hex(sha256_finish_digest(&ctx, digest)), PATTERN_300_DIGEST) << first << "+" << second;
    }
}

TEST_F(sha256, pieces_from_aligned_and_unaligned_addresses) {
  const std::vector<uint8_t> message = pattern(300);
  const std::vector<std::vector<size_t>> piece_sizes = {{1}, {63}, {64}, {65}, {127}, {1, 63, 64, 65, 127}, {300}};
  for (size_t offset = 0; offset < 8; offset++) {
    // An 8-aligned store, so offset 0 is aligned and 1-3 are not.
    std::vector<uint64_t> storage(64);
    auto* at = reinterpret_cast<uint8_t*>(storage.data()) + offset;
    std::memcpy(at, message.data(), message.size());
    for (const auto& pieces : piece_sizes) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << ", first piece " << pieces[0]);
      EXPECT_EQ(digest_in_pieces(at, message.size(), pieces), PATTERN_300_DIGEST);
    }
  }
}

TEST_F(sha256, whole_blocks_go_straight_to_the_compression) {
  std::vector<uint8_t> message = pattern(300);
  sha256_context blocks{};
  sha256_init_context(&blocks);
  // Four whole blocks are passed without sha256_process_bytes, yet they must be counted in the
  // total: the padding carries the message length, so the last 44 bytes would otherwise give the
  // digest of another length.
  sha256_process_block(message.data(), 256, &blocks);
  EXPECT_EQ(blocks.total, 256u);
  sha256_process_bytes(message.data() + 256, 44, &blocks);
  uint8_t digest[SHA256_DIGEST_SIZE];
  EXPECT_EQ(hex(sha256_finish_digest(&blocks, digest)), PATTERN_300_DIGEST);
}

TEST_F(sha256, null_buffers) {
  sha256_context ctx{};
  sha256_init_context(&ctx);
  sha256_process_bytes(nullptr, 0, &ctx);
  uint8_t digest[SHA256_DIGEST_SIZE];
  EXPECT_EQ(hex(sha256_finish_digest(&ctx, digest)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The context was finished above, so it starts afresh. Each death test runs its call in a child
  // process, so one halt leaves this context unchanged for the next.
  sha256_init_context(&ctx);
  EXPECT_EXIT(sha256_process_bytes(nullptr, 1, &ctx), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'buffer \\|\\| len == 0' failed");
  EXPECT_EXIT(sha256_process_block(nullptr, 64, &ctx), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'buffer' failed");
  uint8_t block[65] = {};
  EXPECT_EXIT(sha256_process_block(block, 65, &ctx), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'len % 64 == 0' failed");
}

}  // namespace
