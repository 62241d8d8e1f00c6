// Command line front end:
//   uki-assemble --stub corvane-stub.efi --section .osrel=os-release --section .cmdline=cmdline ...
//                --output uki.efi
// Sections are appended in the order given; names may repeat, so profiles are written as
// "--section .profile=p1 --section .cmdline=c1 --section .profile=p2 ...". An empty FILE gives
// a section of one NUL byte (an empty ".cmdline" locks the command line under Secure Boot). The
// output appears only when assembly succeeds.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tools/binary-file.h"
#include "tools/uki-assemble.h"

// Collects the stub path, the output path and an ordered list of section arguments, then loads the
// named files into memory, has uki_assemble build the image there and writes it out in one call.
// The exit status is 0 for success or help, 1 when reading, assembling or writing fails, and 2 for
// a bad command line.
static void print_usage(FILE* to) {
  std::fprintf(to,
               "usage: uki-assemble --stub STUB.efi [--section NAME=FILE]... --output UKI.efi\n"
               "Appends each FILE to the stub as section NAME, in the order given; names may repeat\n"
               "(\".profile\" starts a profile). An empty FILE becomes a section of one NUL byte, since a\n"
               "section of size 0 counts as absent: an empty \".cmdline\" is an empty command line,\n"
               "which under Secure Boot no passed command line replaces.\n");
}

static int usage() {
  print_usage(stderr);
  return 2;
}

// Holds only the path, so no file is read until the whole command line has been accepted.
struct section_argument {
  std::string name;
  std::string path;
};

int main(int argc, char** argv) {
  std::string stub_path;
  std::string output_path;
  std::vector<section_argument> section_arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option in last place has no value, so a trailing "--stub" matches no branch and ends up
    // reported as an unexpected argument.
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      return 0;
    } else if (arg == "--stub" && has_value) {
      stub_path = argv[++i];
    } else if (arg == "--output" && has_value) {
      output_path = argv[++i];
    } else if (arg == "--section" && has_value) {
      const std::string_view value = argv[++i];
      // The first '=' splits, so a path may hold more of them: ".cmdline=a=b" gives the name
      // ".cmdline" and the path "a=b".
      const size_t equals = value.find('=');
      if (equals == std::string_view::npos || equals == 0 || equals + 1 == value.size()) {
        std::fprintf(stderr, "uki-assemble: --section needs NAME=FILE, not '%s'\n", argv[i]);
        return usage();
      }
      section_arguments.push_back({std::string(value.substr(0, equals)), std::string(value.substr(equals + 1))});
    } else {
      std::fprintf(stderr, "uki-assemble: unexpected argument '%s'\n", argv[i]);
      return usage();
    }
  }
  // Sections are optional, and a repeated --stub or --output keeps its last value.
  if (stub_path.empty() || output_path.empty())
    return usage();

  std::vector<uint8_t> stub;
  if (!binary_file_read(stub_path, &stub)) {
    std::fprintf(stderr, "uki-assemble: cannot read %s: %s\n", stub_path.c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<uki_section_input> sections;
  // Keeps command line order, which uki_assemble turns into header and data order. Name length is
  // checked there, after these reads.
  for (const auto& a : section_arguments) {
    uki_section_input s;
    s.name = a.name;
    if (!binary_file_read(a.path, &s.data)) {
      std::fprintf(stderr, "uki-assemble: cannot read %s for section %s: %s\n", a.path.c_str(), a.name.c_str(),
                   std::strerror(errno));
      return 1;
    }
    sections.push_back(std::move(s));
  }
  std::vector<uint8_t> image;
  std::string error;
  // Messages carry the stub's path even when the fault lies in a section, such as a name over 8
  // bytes.
  if (!uki_assemble(stub, sections, &image, &error)) {
    std::fprintf(stderr, "uki-assemble: %s: %s\n", stub_path.c_str(), error.c_str());
    return 1;
  }
  if (!binary_file_write(output_path, image.data(), image.size())) {
    std::fprintf(stderr, "uki-assemble: cannot write %s: %s\n", output_path.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
