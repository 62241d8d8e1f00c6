// The sidecar archive over a directory listing from the input: names of any units, directory
// flags, claimed sizes and contents. Whatever the listing holds, the archive is well-formed
// newc, every member lies directly inside the target directory, and nothing is left allocated
// or open.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/boot/cpio.h"
#include "src/boot/util.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/file-system.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/handles.h"
#include "test/fake-firmware/memory.h"
#include "test/unit/builders/stub-device-path-builder.h"

namespace {

struct input_reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
      v |= static_cast<uint32_t>(byte()) << (8 * i);
    return v;
  }
};

// Claimed sizes reach 4 GiB and more; the pool refuses what a machine might refuse.
constexpr size_t POOL_LIMIT = 1 << 24;
efi_status(EFIAPI* real_allocate_pool)(efi_memory_type, size_t, void**) = nullptr;
efi_status EFIAPI limited_allocate_pool(efi_memory_type type, size_t size, void** buffer) {
  if (size > POOL_LIMIT)
    return EFI_OUT_OF_RESOURCES;
  return real_allocate_pool(type, size, buffer);
}

uint32_t hex_field(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 8; i++) {
    uint8_t c = p[i];
    uint32_t digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c == 'B' ? 11 : 99;
    if (digit > 15)
      __builtin_trap();
    v = v << 4 | digit;
  }
  return v;
}

// Walks the archive record by record; traps on anything out of place.
void check_archive(const uint8_t* a, size_t size, std::string_view directory) {
  if (size == 0)
    return;
  if (size % 4 != 0)
    __builtin_trap();
  size_t at = 0;
  for (;;) {
    if (size - at < 110 || std::string_view(reinterpret_cast<const char*>(a + at), 6) != "070701")
      __builtin_trap();
    uint32_t file_size = hex_field(a + at + 54);
    uint32_t name_size = hex_field(a + at + 94);
    if (name_size == 0 || name_size > size - at - 110 || a[at + 110 + name_size - 1] != 0)
      __builtin_trap();
    std::string_view name(reinterpret_cast<const char*>(a + at + 110), name_size - 1);
    size_t data = (at + 110 + name_size + 3) / 4 * 4;
    if (file_size > size - data)
      __builtin_trap();
    if (name == "TRAILER!!!") {
      if (data + file_size != size)
        __builtin_trap();
      return;
    }
    // Directory records are the prefix; file records sit directly below it, with a plain name.
    if (name != ".extra" && name != directory) {
      if (name.substr(0, directory.size() + 1) != std::string(directory) + "/")
        __builtin_trap();
      std::string_view base = name.substr(directory.size() + 1);
      if (base.empty() || base == "." || base == ".." || base.find('/') != std::string_view::npos ||
          base.find('\\') != std::string_view::npos)
        __builtin_trap();
      for (char c : base)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          __builtin_trap();
    }
    at = (data + file_size + 3) / 4 * 4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  fake_memory memory;
  memory.install(fw);
  fake_handles handles;
  handles.install(fw);
  real_allocate_pool = fw.boot_services.AllocatePool;
  fw.boot_services.AllocatePool = limited_allocate_pool;
  stub_binding scope{fw};

  fake_file_system fs;
  int device = 0;
  fs.install(handles, &device);
  fs.dot_entries = false;
  input_reader in{data, size};
  fs.read_limit = 1 + in.byte() * 64u;
  for (int entry = 0; entry < 64 && in.more(); entry++) {
    std::u16string name;
    size_t name_len = in.byte() % 32;
    for (size_t i = 0; i < name_len; i++) {
      uint8_t b = in.byte();
      // Mostly ASCII, some units from the whole range.
      name.push_back(b & 0x80 ? static_cast<char16_t>(b << 8 | in.byte()) : static_cast<char16_t>(b));
    }
    name += u".cred";
    uint8_t flags = in.byte();
    fake_fs_node& node = (flags & 1) ? fs.add_directory(u"\\d\\placeholder") : fs.add_file(u"\\d\\placeholder", "");
    node.name = name;
    if (!(flags & 1)) {
      size_t content_len = in.byte();
      for (size_t i = 0; i < content_len && in.more(); i++)
        node.content.push_back(in.byte());
    }
    if (flags & 2)
      node.reported_size = (flags & 4) ? uint64_t{in.u32()} << (flags >> 4) : uint64_t{in.u32()} & 0xffff;
    if (flags & 8)
      node.read_fail_at = in.byte();
  }

  efi_loaded_image_protocol loaded_image{};
  loaded_image.DeviceHandle = &device;
  iovec archive{};
  bool measured = false;
  efi_status s = pack_cpio(&loaded_image, u"\\d", u".cred", nullptr, &CPIO_TARGET_CREDENTIALS, u"Credentials initrd",
                           &archive, &measured);
  if (s == EFI_SUCCESS) {
    check_archive(static_cast<const uint8_t*>(archive.iov_base), archive.iov_len, CPIO_TARGET_CREDENTIALS.directory);
    xfree(archive.iov_base);
  }
  if (memory.live_pool() != 0 || fs.live_handles() != 0)
    __builtin_trap();
  return 0;
}
