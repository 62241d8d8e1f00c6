#include "test/unit/builders/kernel-load-option-builder.h"

namespace {

void put_u16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

kernel_load_option_fixture kernel_load_option_fixture::standard() {
  kernel_load_option_fixture f;
  const std::u16string path = u"\\kernel.efi";
  uint16_t length = static_cast<uint16_t>(4 + 2 * (path.size() + 1));
  f.device_path = {0x04, 0x04, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  for (char16_t c : path)
    put_u16(&f.device_path, c);
  put_u16(&f.device_path, 0);
  f.device_path.insert(f.device_path.end(), {0x7f, 0xff, 0x04, 0x00});
  return f;
}

std::vector<uint8_t> kernel_load_option_fixture::bytes() const {
  std::vector<uint8_t> out;
  for (int i = 0; i < 4; i++)
    out.push_back(static_cast<uint8_t>(attributes >> (8 * i)));
  put_u16(&out, file_path_list_length.value_or(static_cast<uint16_t>(device_path.size())));
  for (char16_t c : description)
    put_u16(&out, c);
  if (description_terminated)
    put_u16(&out, 0);
  out.insert(out.end(), device_path.begin(), device_path.end());
  out.insert(out.end(), optional_data.begin(), optional_data.end());
  return out;
}
