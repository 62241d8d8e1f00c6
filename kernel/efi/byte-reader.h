#pragma once
// Bytes that come from outside (firmware logs, maps and tables) as a bounded view, and a reader
// over it whose failure sticks: a walk reads on and checks ok() once, where it decides.

#include <cstddef>
#include <cstdint>

// A view of size bytes at data. The sub-span helpers never reach past the end: each checks the
// offset against the size before the length against what is left, so no sum can wrap.
struct byte_span {
  const uint8_t* data = nullptr;
  size_t size = 0;

  constexpr bool contains(size_t offset, size_t length) const { return offset <= size && length <= size - offset; }
  // The length bytes at offset; empty when they do not all lie inside.
  constexpr byte_span sub(size_t offset, size_t length) const {
    return contains(offset, length) ? byte_span{data + offset, length} : byte_span{};
  }
  // Everything from offset on; empty when offset is past the end.
  constexpr byte_span from(size_t offset) const {
    return offset <= size ? byte_span{data + offset, size - offset} : byte_span{};
  }
  // The first length bytes, or all of them when there are fewer.
  constexpr byte_span first_at_most(size_t length) const { return {data, length < size ? length : size}; }
};

// Little-endian reads at any alignment. A read or skip that does not fit fails the reader for
// good: it and every later read yield zeros (an empty span) and move nothing.
class byte_reader {
 public:
  explicit byte_reader(byte_span bytes) : bytes_(bytes) {}

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  // The next length bytes as a view.
  byte_span take(size_t length);
  void skip(size_t length);
  // Moves to an offset from the start; the end itself is a valid place.
  void seek(size_t offset);

  bool ok() const { return ok_; }
  size_t position() const { return position_; }
  size_t remaining() const { return bytes_.size - position_; }

 private:
  // The bytes to read next, or null (and the reader failed) when fewer are left.
  const uint8_t* claim(size_t length);

  byte_span bytes_;
  size_t position_ = 0;
  bool ok_ = true;
};
