// The boot secret's parser of outside text: the image identifier picked from ".osrel" bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/boot/boot-secret.h"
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

  {
    pool_ptr<char> id = pick_id(std::span<const char>(reinterpret_cast<const char*>(data), size));
    // The identifier is a piece of the text, or the default "kivar".
    if (!id.get())
      __builtin_trap();
    size_t length = strlen8(id.get());
    if (length > size && length != 5)
      __builtin_trap();
  }

  if (memory.live_pool() != 0)
    __builtin_trap();
  return 0;
}
