// Whole-file reads and writes for the kernel image tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

bool binary_file_read(const std::string& path, std::vector<uint8_t>* out_bytes);
// Writes beside the destination and renames, so a failed step never leaves a file that a later
// build would take as up to date.
bool binary_file_write(const std::string& path, const void* data, size_t size);
