// Command line front end of the kernel image builder:
//   kernel-image-builder pack --kernel-proper ELF --payload OUT.bin --assembly OUT.S [--level N]
//     packs the kernel proper: the payload file and the assembly source that places it, with the
//     kernel proper's constants, in the image link;
//   kernel-image-builder write --image-elf ELF --output IMAGE [--version TEXT]
//     writes the image file from the linked image ELF, which must need no run-time relocation.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "tools/binary-file.h"
#include "tools/kernel-image-writer.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kernel-image-builder pack --kernel-proper ELF --payload OUT.bin --assembly OUT.S [--level N]\n"
               "       kernel-image-builder write --image-elf ELF --output IMAGE [--version TEXT]\n");
  return 2;
}

// --name value pairs; false on anything else or a repeated name.
bool parse_options(int argc, char** argv, std::map<std::string, std::string>* out) {
  for (int i = 2; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (name.substr(0, 2) != "--" || i + 1 >= argc || out->count(std::string(name.substr(2))) != 0)
      return false;
    (*out)[std::string(name.substr(2))] = argv[i + 1];
  }
  return true;
}

int error(const std::string& message) {
  std::fprintf(stderr, "kernel-image-builder: %s\n", message.c_str());
  return 1;
}

int pack(const std::map<std::string, std::string>& options) {
  auto input = options.find("kernel-proper");
  auto payload_path = options.find("payload");
  auto assembly_path = options.find("assembly");
  if (input == options.end() || payload_path == options.end() || assembly_path == options.end() || options.size() > 4 ||
      (options.size() == 4 && options.count("level") == 0))
    return usage();
  kernel_pack_options pack_options;
  if (auto level = options.find("level"); level != options.end()) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(level->second.c_str(), &end, 10);
    if (level->second.empty() || *end != '\0' || errno != 0 || value < 1 || value > 22)
      return error("--level takes a zstd level from 1 to 22");
    pack_options.compression_level = static_cast<int>(value);
  }
  std::vector<uint8_t> elf;
  if (!binary_file_read(input->second, &elf))
    return error("cannot read " + input->second);
  kernel_proper_pack pack;
  std::string message;
  if (!kernel_proper_pack_elf(elf, pack_options, &pack, &message))
    return error(input->second + ": " + message);
  std::string assembly =
      kernel_payload_assembly(pack.constants, std::filesystem::absolute(payload_path->second).string());
  if (!binary_file_write(payload_path->second, pack.payload.data(), pack.payload.size()) ||
      !binary_file_write(assembly_path->second, assembly.data(), assembly.size()))
    return error("cannot write the payload files");
  std::printf("kernel proper %s: %zu bytes unpacked, %zu bytes of payload, %zu 32-bit and %zu 64-bit relocations\n",
              input->second.c_str(), pack.unpacked.size(), pack.payload.size(), pack.relocations_32.size(),
              pack.relocations_64.size());
  return 0;
}

int write(const std::map<std::string, std::string>& options) {
  auto input = options.find("image-elf");
  auto output = options.find("output");
  if (input == options.end() || output == options.end() || options.size() > 3 ||
      (options.size() == 3 && options.count("version") == 0))
    return usage();
  kernel_image_options image_options;
  if (auto version = options.find("version"); version != options.end())
    image_options.version_text = version->second;
  std::vector<uint8_t> elf;
  if (!binary_file_read(input->second, &elf))
    return error("cannot read " + input->second);
  kernel_image_parts parts;
  std::vector<std::string> notes;
  std::string message;
  if (!kernel_image_parts_from_elf(elf, &parts, &notes, &message))
    return error(input->second + ": " + message);
  for (const std::string& note : notes)
    std::printf("kernel-image-builder: note: %s\n", note.c_str());
  std::vector<uint8_t> image = kernel_image_compose(parts, image_options);
  if (!binary_file_write(output->second, image.data(), image.size()))
    return error("cannot write " + output->second);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return usage();
  std::map<std::string, std::string> options;
  if (!parse_options(argc, argv, &options))
    return usage();
  std::string_view command = argv[1];
  if (command == "pack")
    return pack(options);
  if (command == "write")
    return write(options);
  return usage();
}
