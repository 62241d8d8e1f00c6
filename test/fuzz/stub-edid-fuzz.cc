// The panel id of an EDID from the input. Whatever the bytes, only the EDID is read, and an id
// is three characters from '@' to 'Z' and four lowercase hex digits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/boot/chid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read one byte past the EDID is caught.
  const std::vector<uint8_t> edid(data, data + size);
  const auto id = chid_panel_id_from_edid(edid);
  if (!id)
    return 0;
  if (size < 128)
    abort();
  for (size_t i = 0; i < 3; i++)
    if ((*id)[i] < u'@' || (*id)[i] > u'Z')
      abort();
  for (size_t i = 3; i < CHID_PANEL_ID_LENGTH; i++)
    if (!(((*id)[i] >= u'0' && (*id)[i] <= u'9') || ((*id)[i] >= u'a' && (*id)[i] <= u'f')))
      abort();
  return 0;
}
