// Trust on first use's parsers of outside input: the record variable (the first byte picks its
// attributes, the rest is its value) and the profile's token.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/efi/runtime-services.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/efi-string.h"
#include "src/boot/tofu.h"
#include "src/boot/util.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/console.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/memory.h"
#include "test/fake-firmware/variables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  fake_firmware fw;
  fake_memory memory;
  fake_console console;
  fake_variables variables;
  memory.install(fw);
  console.install(fw);
  console.mirror_to_stderr = false;
  variables.install(fw);
  stub_binding scope{fw};

  {
    variables.put(LOADER_VENDOR_GUID, u"StubTofuRecord-t", std::vector<uint8_t>(data + 1, data + size), data[0] & 0x7);
    tofu_context c;
    c.token.reset(xcopy_str8_n("t", 1));
    c.variable.reset(format_alloc("StubTofuRecord-%s", "t"));
    efi_status s = read_record(&c);
    if (s == EFI_SUCCESS) {
      // Accepted only as the exact layout: NV+BS, header, whole digests.
      if ((data[0] & 0x7) != 0x3 || size - 1 != TOFU_RECORD_HEADER_SIZE + c.n_hashes * TOFU_DIGEST_SIZE ||
          c.n_hashes > TOFU_HASHES_MAX || (c.n_hashes > 0) != (c.hashes.get() != nullptr))
        __builtin_trap();
    } else if (c.hashes.get() || c.n_hashes != 0) {
      __builtin_trap();
    }

    pool_ptr<char> token = profile_tofu_token(reinterpret_cast<const char*>(data), size);
    if (token.get()) {
      size_t length = strlen8(token.get());
      if (length == 0 || length > TOFU_TOKEN_MAX)
        __builtin_trap();
    }
  }

  if (memory.live_pool() != 0)
    __builtin_trap();
  return 0;
}
