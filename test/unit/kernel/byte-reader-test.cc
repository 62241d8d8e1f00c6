// The bounded reader: little-endian values at any offset, exact ends, and a failure that sticks.

#include "kernel/efi/byte-reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Each byte is its index plus one, so a value read shows where it came from: two bytes at offset 1
// give 0x0302, low byte first.
const std::vector<uint8_t> BYTES = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};

// The size is given apart from the vector so that a span can end before its buffer does. It is not
// checked against v.size(), so callers must stay within it, and the span only borrows the bytes.
byte_span span_of(const std::vector<uint8_t>& v, size_t size) {
  return {v.data(), size};
}

enum class op { u8, u16, u32, u64, skip, take, seek };

// One operation on a fresh reader. In the failing rows the expected value is 0 and the position
// equals start, because a refused operation consumes nothing, not even the bytes that were still
// available.
struct read_case {
  const char* name;
  size_t size;   // of the span over BYTES
  size_t start;  // reached by a skip first
  op what;
  // With SIZE_MAX at position 4, the sum of position and length wraps round to 3, which looks like
  // a valid end within 10 bytes. The bound has to be checked without that addition.
  size_t length;   // of a skip, take or seek
  uint64_t value;  // of a read; of a take its first byte
  bool ok;
  size_t position;  // afterwards
};

// Every read at the exact end and one byte past it.
const read_case READ_CASES[] = {
    {"u8 of the last byte", 10, 9, op::u8, 0, 0x0a, true, 10},
    {"u8 at the end", 10, 10, op::u8, 0, 0, false, 10},
    {"u16 unaligned", 10, 1, op::u16, 0, 0x0302, true, 3},
    {"u16 ending at the end", 10, 8, op::u16, 0, 0x0a09, true, 10},
    {"u16 one byte past", 10, 9, op::u16, 0, 0, false, 9},
    {"u32 ending at the end", 10, 6, op::u32, 0, 0x0a090807, true, 10},
    {"u32 one byte past", 10, 7, op::u32, 0, 0, false, 7},
    {"u64 unaligned", 10, 1, op::u64, 0, 0x0908070605040302, true, 9},
    {"u64 ending at the end", 10, 2, op::u64, 0, 0x0a09080706050403, true, 10},
    {"u64 one byte past", 10, 3, op::u64, 0, 0, false, 3},
    {"u64 of an empty span", 0, 0, op::u64, 0, 0, false, 0},
    {"take up to the end", 10, 4, op::take, 6, 0x05, true, 10},
    {"take one past", 10, 4, op::take, 7, 0, false, 4},
    {"take of nothing at the end", 10, 10, op::take, 0, 0, true, 10},
    {"take of a length that would wrap", 10, 4, op::take, SIZE_MAX, 0, false, 4},
    {"skip to the end", 10, 0, op::skip, 10, 0, true, 10},
    {"skip one past", 10, 3, op::skip, 8, 0, false, 3},
    {"seek to the end", 10, 5, op::seek, 10, 0, true, 10},
    {"seek back", 10, 5, op::seek, 1, 0, true, 1},
    {"seek one past", 10, 5, op::seek, 11, 0, false, 5},
    {"the span's size is the end, not the buffer's", 4, 0, op::u64, 0, 0, false, 0},
};

TEST(byte_reader, reads_up_to_the_end_and_not_past) {
  for (const read_case& c : READ_CASES) {
    SCOPED_TRACE(c.name);
    byte_reader r{span_of(BYTES, c.size)};
    // The setup skip has to succeed, or the case would test the sticky failure instead of its own
    // bound. Starting at 10 of 10 is allowed, since the end itself is a valid position.
    r.skip(c.start);
    ASSERT_TRUE(r.ok());
    uint64_t value = 0;
    switch (c.what) {
    case op::u8:
      value = r.u8();
      break;
    case op::u16:
      value = r.u16();
      break;
    case op::u32:
      value = r.u32();
      break;
    case op::u64:
      value = r.u64();
      break;
    case op::skip:
      r.skip(c.length);
      break;
    case op::seek:
      r.seek(c.length);
      break;
    case op::take: {
      byte_span taken = r.take(c.length);
      EXPECT_EQ(taken.size, c.ok ? c.length : 0);
      if (taken.size)
        value = taken.data[0];
      // Comparing addresses, not contents, shows that take returns a view into the same buffer.
      if (c.ok && c.length)
        EXPECT_EQ(taken.data, BYTES.data() + c.start);
      break;
    }
    }
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.position(), c.position);
  }
}

TEST(byte_reader, a_failure_sticks) {
  byte_reader r{span_of(BYTES, 10)};
  EXPECT_EQ(r.u32(), 0x04030201u);
  EXPECT_EQ(r.u64(), 0u);  // 6 bytes left
  EXPECT_FALSE(r.ok());
  // Reads that would fit on their own yield zeros now, and nothing moves.
  EXPECT_EQ(r.u8(), 0u);
  EXPECT_EQ(r.u16(), 0u);
  EXPECT_EQ(r.take(1).size, 0u);
  // On a healthy reader a seek to 0 is valid. After a failure it neither clears the error nor
  // moves, so the position stays at 4, where the u32 left it.
  r.seek(0);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.position(), 4u);
}

TEST(byte_span, sub_spans_stay_inside) {
  const byte_span all = span_of(BYTES, 10);
  struct sub_case {
    const char* name;
    size_t offset, length;
    bool inside;
  };
  // From offset 4, a length of SIZE_MAX - 1 wraps the sum to 2, which a plain comparison with 10
  // would accept. Offset 11 is refused even for a length of 0, while offset 10 is still inside.
  const sub_case cases[] = {
      {"inside", 2, 3, true},
      {"up to the end", 4, 6, true},
      {"nothing at the end", 10, 0, true},
      {"one past the end", 4, 7, false},
      {"offset past the end", 11, 0, false},
      {"a length that would wrap the sum", 4, SIZE_MAX - 1, false},
  };
  for (const sub_case& c : cases) {
    SCOPED_TRACE(c.name);
    byte_span s = all.sub(c.offset, c.length);
    EXPECT_EQ(all.contains(c.offset, c.length), c.inside);
    EXPECT_EQ(s.size, c.inside ? c.length : 0);
    if (c.inside && c.length)
      EXPECT_EQ(s.data, BYTES.data() + c.offset);
  }
  // These two helpers clamp instead of refusing: from gives nothing at or beyond the end, and
  // first_at_most(40) gives the 10 bytes there are.
  EXPECT_EQ(all.from(10).size, 0u);
  EXPECT_EQ(all.from(3).size, 7u);
  EXPECT_EQ(all.from(3).data, BYTES.data() + 3);
  EXPECT_EQ(all.from(11).size, 0u);
  EXPECT_EQ(all.first_at_most(4).size, 4u);
  EXPECT_EQ(all.first_at_most(40).size, 10u);
}

}  // namespace
