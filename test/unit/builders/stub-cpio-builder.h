#pragma once
// cpio "newc" archives as bytes, written field by field from the record layout (never through the
// stub's writer), so tests compare the stub's archives with a second rendering of the format.
// Inode numbers count from 1 per archive; modes are permission bits, the type bits are added.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct cpio_builder {
  std::string bytes;
  uint32_t next_inode = 1;

  cpio_builder& directory(std::string_view path, uint32_t mode);
  cpio_builder& file(std::string_view path, uint32_t mode, std::string_view data);
  // ".extra" with 0555 for a directory below it, then the directory itself with mode.
  cpio_builder& extra_prefix(std::string_view directory, uint32_t mode);
  cpio_builder& trailer();

  std::vector<uint8_t> vector() const { return {bytes.begin(), bytes.end()}; }
};
