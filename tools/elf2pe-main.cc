// Command line front end: elf2pe [--subsystem N] input.elf output.efi
// The output appears only when the conversion succeeds, so a failed build step leaves no file
// that a later build would take as up to date.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tools/elf2pe.h"

static int usage() {
  std::fprintf(stderr, "usage: elf2pe [--subsystem N] input.elf output.efi\n");
  return 2;
}

static bool parse_subsystem(const char* text, uint16_t* out_subsystem) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value > UINT16_MAX)
    return false;
  *out_subsystem = static_cast<uint16_t>(value);
  return true;
}

static bool read_file(const std::string& path, std::vector<uint8_t>* out_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return false;
  *out_bytes = std::move(bytes);
  return true;
}

// Writes next to the destination and renames, so readers never see a half-written image.
static bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

int main(int argc, char** argv) {
  elf2pe_options options;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--subsystem") {
      if (i + 1 >= argc || !parse_subsystem(argv[i + 1], &options.subsystem)) {
        std::fprintf(stderr, "elf2pe: --subsystem needs a number from 0 to 65535\n");
        return usage();
      }
      ++i;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "elf2pe: unknown option %s\n", argv[i]);
      return usage();
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.size() != 2)
    return usage();

  std::vector<uint8_t> elf;
  if (!read_file(paths[0], &elf)) {
    std::fprintf(stderr, "elf2pe: cannot read %s: %s\n", paths[0].c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<uint8_t> pe;
  std::string error;
  if (!elf2pe_convert(elf, options, &pe, &error)) {
    std::fprintf(stderr, "elf2pe: %s: %s\n", paths[0].c_str(), error.c_str());
    return 1;
  }
  if (!write_file(paths[1], pe)) {
    std::fprintf(stderr, "elf2pe: cannot write %s: %s\n", paths[1].c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
