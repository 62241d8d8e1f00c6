// A ".hwids" table from the input. Whatever it holds, validation reads only inside it, and every
// text offset of a listed entry names a NUL-terminated text that ends inside the table.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/boot/hwids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read one byte past the table is caught.
  const std::vector<uint8_t> section(data, data + size);
  size_t n = 0;
  if (hwids_validate(section, &n) != EFI_SUCCESS)
    return 0;
  if (n == 0 || n * sizeof(hwids_entry) >= size)
    abort();  // every listed entry ends before the table does
  for (size_t i = 0; i < n; i++) {
    hwids_entry e{};
    __builtin_memcpy(&e, section.data() + i * sizeof(hwids_entry), sizeof(e));
    for (uint32_t offset : {e.name_offset, e.compatible_offset}) {
      const std::string_view text = hwids_text_at(section, offset);
      if (offset != 0 && (offset + text.size() >= size || section[offset + text.size()] != 0))
        abort();
    }
  }
  return 0;
}
