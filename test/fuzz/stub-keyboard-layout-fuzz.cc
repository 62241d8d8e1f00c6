// The language tag of an arbitrary keyboard layout. Whatever the bytes, only the layout is read,
// and a tag is a non-empty text without blanks or NULs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/boot/efi-string.h"
#include "src/boot/loader-variables.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/console.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  fake_memory memory;
  memory.install(fw);
  fake_console console;
  console.install(fw);
  stub_binding scope{fw};

  // An exact-size copy, so a read one byte past the layout is caught.
  const std::vector<uint8_t> layout(data, data + size);
  pool_ptr<char16_t> tag = keyboard_layout_language(layout);
  if (!tag)
    return 0;
  size_t n = strlen16(tag.get());
  if (n == 0 || 2 * n > size)
    abort();
  for (size_t i = 0; i < n; i++)
    if (tag.get()[i] == u' ')
      abort();
  return 0;
}
