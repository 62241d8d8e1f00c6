// Command line front end of the kernel image checker: kernel-image-check [--require-entries] IMAGE
// Prints each failed invariant and exits 1 if there is one; notes (entries not yet in the image)
// do not fail unless --require-entries is given.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/binary-file.h"
#include "tools/kernel-image-checker.h"

int main(int argc, char** argv) {
  kernel_image_check_options options;
  std::string path;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "--require-entries") {
      options.require_entries = true;
    } else if (path.empty() && !arg.starts_with("--")) {
      path = argv[i];
    } else {
      std::fprintf(stderr, "usage: kernel-image-check [--require-entries] IMAGE\n");
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: kernel-image-check [--require-entries] IMAGE\n");
    return 2;
  }
  std::vector<uint8_t> image;
  if (!binary_file_read(path, &image)) {
    std::fprintf(stderr, "kernel-image-check: cannot read %s\n", path.c_str());
    return 1;
  }
  kernel_image_report report = kernel_image_check(image, options);
  for (const std::string& note : report.notes)
    std::printf("kernel-image-check: %s: note: %s\n", path.c_str(), note.c_str());
  for (const std::string& failure : report.failures)
    std::fprintf(stderr, "kernel-image-check: %s: %s\n", path.c_str(), failure.c_str());
  if (!report.ok())
    return 1;
  std::printf("kernel-image-check: %s: every layout invariant holds\n", path.c_str());
  return 0;
}
