// The SMBIOS fall-back of the Apple quirks on arbitrary bytes: the entry point's checks, then the
// structure-table walk for the product name. The bytes sit in an allocation of exactly their
// size, so any read past the end is caught; a name found lies inside the table and ends there.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/efi/apple-quirks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* exact = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  std::memcpy(exact, data, size);
  uint32_t address = 0;
  uint16_t length = 0;
  (void)smbios_entry_point_table({exact, size}, &address, &length);

  const char* name = smbios_product_name_in({exact, size});
  if (name) {
    const auto* at = reinterpret_cast<const uint8_t*>(name);
    if (at < exact || at >= exact + size || !std::memchr(at, 0, static_cast<size_t>(exact + size - at)))
      __builtin_trap();
  }
  std::free(exact);
  return 0;
}
