// The signature-list look-up over arbitrary bytes. The first 32 bytes are the digest searched
// for, the rest the lists. ASan checks that no read leaves them; a hit must have the digest's
// bytes somewhere in the data.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/boot/revocation.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  fake_memory memory;
  memory.install(fw);
  stub_binding scope{fw};
  if (size < SHA256_DIGEST_SIZE)
    return 0;

  uint8_t digest[SHA256_DIGEST_SIZE];
  std::memcpy(digest, data, sizeof(digest));
  // A copy of exactly the right size, so ASan sees the first byte past the end.
  const std::vector<uint8_t> lists(data + SHA256_DIGEST_SIZE, data + size);
  const bool found = signature_list_has_sha256(lists.empty() ? nullptr : lists.data(), lists.size(), digest);

  if (found) {
    bool present = false;
    for (size_t i = 0; !present && i + SHA256_DIGEST_SIZE <= lists.size(); i++)
      present = std::memcmp(lists.data() + i, digest, SHA256_DIGEST_SIZE) == 0;
    if (!present)
      __builtin_trap();
  }
  if (memory.live_pool() != 0 || memory.live_pages() != 0)
    __builtin_trap();
  return 0;
}
