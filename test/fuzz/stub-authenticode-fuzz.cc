// The Authenticode digest of one buffer. The first byte picks raw input, or the input as patches
// over a valid image (with bytes after its sections and a certificate-table entry) from the
// fixture builder, which gets past the header checks far more often than random bytes do. ASan
// checks every byte read; the pointer array must be freed on every path.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "src/boot/pe.h"
#include "src/boot/revocation.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/memory.h"
#include "test/unit/builders/stub-pe-builder.h"

namespace {

std::vector<uint8_t> patched_image(std::span<const uint8_t> patches) {
  pe_builder_image image = pe_builder_default_image();
  std::vector<uint8_t> bytes = pe_builder_build(image);
  const size_t end = bytes.size();
  bytes.resize(end + 64, 0xa5);
  image.data_directories[IMAGE_DIRECTORY_ENTRY_SECURITY] = {static_cast<uint32_t>(end), 48};
  const std::vector<uint8_t> headers = pe_builder_build(image);
  std::memcpy(bytes.data(), headers.data(), end);
  pe_builder_apply_patches(&bytes, patches);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  fake_memory memory;
  memory.install(fw);
  stub_binding scope{fw};
  if (size == 0)
    return 0;

  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::vector<uint8_t> made =
      (data[0] & 1) ? patched_image(rest) : std::vector<uint8_t>(rest.begin(), rest.end());
  if (made.empty())
    return 0;
  // A copy of exactly the right size, so ASan sees the first byte past the end.
  const std::vector<uint8_t> exact(made.begin(), made.end());

  uint8_t digest[SHA256_DIGEST_SIZE] = {};
  const efi_status s = pe_buffer_authenticode_sha256(exact.data(), exact.size(), digest);
  if (s != EFI_SUCCESS && s != EFI_LOAD_ERROR)
    __builtin_trap();
  const pe_section_header* table = nullptr;
  size_t n = 0;
  // What the header walk refuses has no digest.
  if (s == EFI_SUCCESS && pe_section_table_from_base(exact, &table, &n, nullptr) != EFI_SUCCESS)
    __builtin_trap();

  if (memory.live_pool() != 0 || memory.live_pages() != 0)
    __builtin_trap();
  return 0;
}
