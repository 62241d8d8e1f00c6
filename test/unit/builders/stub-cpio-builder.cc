#include "test/unit/builders/stub-cpio-builder.h"

#include <cstdio>

namespace {

void field(std::string& out, uint32_t value) {
  char digits[9];
  std::snprintf(digits, sizeof(digits), "%08x", value);
  out.append(digits, 8);
}

void header(std::string& out, uint32_t inode, uint32_t mode, uint32_t file_size, uint32_t name_size) {
  out += "070701";
  field(out, inode);
  field(out, mode);
  field(out, 0);  // uid
  field(out, 0);  // gid
  field(out, 1);  // nlink
  field(out, 0);  // mtime
  field(out, file_size);
  for (int i = 0; i < 4; i++)
    field(out, 0);  // devmajor, devminor, rdevmajor, rdevminor
  field(out, name_size);
  field(out, 0);  // check
}

// Padding counts from the start of the archive.
void pad(std::string& out) {
  while (out.size() % 4 != 0)
    out.push_back('\0');
}

}  // namespace

cpio_builder& cpio_builder::directory(std::string_view path, uint32_t mode) {
  header(bytes, next_inode++, 0040000 | mode, 0, static_cast<uint32_t>(path.size() + 1));
  bytes += path;
  bytes.push_back('\0');
  pad(bytes);
  return *this;
}

cpio_builder& cpio_builder::file(std::string_view path, uint32_t mode, std::string_view data) {
  header(bytes, next_inode++, 0100000 | mode, static_cast<uint32_t>(data.size()),
         static_cast<uint32_t>(path.size() + 1));
  bytes += path;
  bytes.push_back('\0');
  pad(bytes);
  bytes += data;
  pad(bytes);
  return *this;
}

cpio_builder& cpio_builder::extra_prefix(std::string_view dir, uint32_t mode) {
  if (dir != ".extra")
    directory(".extra", 0555);
  return directory(dir, mode);
}

cpio_builder& cpio_builder::trailer() {
  // The fixed block: no inode of its own, and an upper-case B in its name size.
  // clang-format off
  bytes += "070701";
  bytes += "00000000" "00000000" "00000000" "00000000" "00000001" "00000000" "00000000";
  bytes += "00000000" "00000000" "00000000" "00000000" "0000000B" "00000000";
  bytes += std::string_view("TRAILER!!!\0\0\0\0", 14);
  // clang-format on
  return *this;
}
