// Command line front end: elf2pe [--subsystem N] input.elf output.efi
// The output appears only when the conversion succeeds, so a failed build step leaves no file
// that a later build would take as up to date.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tools/binary-file.h"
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
  if (!binary_file_read(paths[0], &elf)) {
    std::fprintf(stderr, "elf2pe: cannot read %s: %s\n", paths[0].c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<uint8_t> pe;
  std::string error;
  if (!elf2pe_convert(elf, options, &pe, &error)) {
    std::fprintf(stderr, "elf2pe: %s: %s\n", paths[0].c_str(), error.c_str());
    return 1;
  }
  if (!binary_file_write(paths[1], pe.data(), pe.size())) {
    std::fprintf(stderr, "elf2pe: cannot write %s: %s\n", paths[1].c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
