// The root "compatible" search and the match over blobs of arbitrary bytes, given with their
// exact size and with no size at all. The bytes end at an unmapped page, so any read past them
// faults.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "src/boot/devicetree.h"
#include "test/fake-firmware/config-tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Whole words only, so that the placed copy starts aligned and reaches the search.
  size &= ~size_t{3};
  if (size == 0)
    return 0;
  fake_config_tables tables;
  const auto* blob = static_cast<const uint8_t*>(tables.place(std::span<const uint8_t>{data, size}));

  const char* found = devicetree_get_compatible(blob, size);
  if (found) {
    const auto* at = reinterpret_cast<const uint8_t*>(found);
    if (at < blob || at >= blob + size)
      __builtin_trap();
    const size_t length = strnlen(found, static_cast<size_t>(blob + size - at));
    if (at + length >= blob + size)
      __builtin_trap();  // not terminated inside the blob
    if (devicetree_match_by_compatible(blob, size, std::string_view{found, length}) != EFI_SUCCESS)
      __builtin_trap();
  } else if (devicetree_match_by_compatible(blob, size, "acme,board-a") == EFI_SUCCESS) {
    __builtin_trap();
  }

  // The firmware's own blob comes without a size: totalsize alone bounds the reads, and the
  // answer is the same as with the exact size. Its header must lie inside, as a firmware's does.
  if (size < 40)
    return 0;
  const uint32_t totalsize = uint32_t{blob[4]} << 24 | uint32_t{blob[5]} << 16 | uint32_t{blob[6]} << 8 | blob[7];
  if (totalsize <= size && devicetree_get_compatible(blob, SIZE_MAX) != found)
    __builtin_trap();
  return 0;
}
