// The stub's parsers of outside text: key/value lines of section texts, UTF-8 decoding of
// section and SMBIOS strings, and glob matching of command lines.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/boot/efi-string.h"
#include "src/boot/util.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  fake_memory memory;
  memory.install(fw);
  stub_binding scope{fw};

  // Key/value lines work in place on a NUL-terminated copy.
  std::vector<char> text(data, data + size);
  text.push_back(0);
  size_t pos = 0;
  char* key = nullptr;
  char* value = nullptr;
  while (line_get_key_value(text.data(), &pos, &key, &value))
    if (!key || !value || pos > size + 1)
      __builtin_trap();

  xfree(xstrn8_to_16(reinterpret_cast<const char*>(data), size));

  // First half pattern, second half haystack, as UTF-16.
  size_t units = size / 2;
  std::vector<char16_t> wide(units + 2, 0);
  for (size_t i = 0; i < units; i++)
    wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  size_t split = units / 2;
  std::vector<char16_t> pattern(wide.begin(), wide.begin() + static_cast<ptrdiff_t>(split));
  pattern.push_back(0);
  std::vector<char16_t> haystack(wide.begin() + static_cast<ptrdiff_t>(split), wide.end());
  efi_fnmatch_prefix(pattern.data(), haystack.data());

  if (memory.live_pool() != 0)
    __builtin_trap();
  return 0;
}
