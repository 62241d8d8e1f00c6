// The file name in a boot manager's addon-media device path, read from bytes it hands over.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/boot/addon-files.h"
#include "src/boot/efi-string.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  fake_memory memory;
  memory.install(fw);
  stub_binding scope{fw};

  // The path as the firmware would hold it: aligned, and followed by an end node so that a node
  // length within the input never sends the reader past the buffer.
  std::vector<char16_t> storage((size + 8) / 2 + 2, 0);
  auto* bytes = reinterpret_cast<uint8_t*>(storage.data());
  for (size_t i = 0; i < size; i++)
    bytes[i] = data[i];
  if (size < 24)
    return 0;
  // The reader only looks inside the first two nodes: keep them within the input.
  size_t second = static_cast<size_t>(bytes[22] | (bytes[23] << 8));
  if (second > size - 20)
    return 0;
  const char16_t* name = addon_media_filename(reinterpret_cast<const efi_device_path_protocol*>(bytes));
  if (name) {
    auto at = reinterpret_cast<const uint8_t*>(name);
    if (at < bytes + 24 || at >= bytes + 20 + second || *name == 0 || strlen16(name) == 0)
      __builtin_trap();
  }
  return 0;
}
