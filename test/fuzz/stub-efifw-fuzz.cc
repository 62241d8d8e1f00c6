// An ".efifw" blob from the input, at an address that is a multiple of 8 and at one that is not.
// Whatever it holds, validation reads only inside it, and an accepted firmware id lies inside the
// blob with its NUL right after it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/boot/hwids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy from the allocator (aligned to 16), so a read past the blob is caught.
  const std::vector<uint8_t> blob(data, data + size);
  std::string_view fwid;
  if (efifw_blob_validate(blob, &fwid) == EFI_SUCCESS) {
    const auto* start = reinterpret_cast<const char*>(blob.data());
    if (fwid.data() < start + 16 || fwid.data() + fwid.size() >= start + size || fwid.data()[fwid.size()] != '\0')
      abort();
  }
  if (size > 0 && efifw_blob_validate(std::span<const uint8_t>(blob).subspan(1), &fwid) == EFI_SUCCESS)
    abort();  // never at an odd address
  return 0;
}
