#include "test/unit/builders/stub-device-path-builder.h"

device_path_builder& device_path_builder::node_with_length(uint8_t type, uint8_t subtype, uint16_t length,
                                                           std::span<const uint8_t> data) {
  bytes.push_back(type);
  bytes.push_back(subtype);
  bytes.push_back(static_cast<uint8_t>(length & 0xff));
  bytes.push_back(static_cast<uint8_t>(length >> 8));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return *this;
}

device_path_builder& device_path_builder::node(uint8_t type, uint8_t subtype, std::span<const uint8_t> data) {
  return node_with_length(type, subtype, static_cast<uint16_t>(4 + data.size()), data);
}

device_path_builder& device_path_builder::pci(uint8_t device, uint8_t function) {
  const uint8_t data[] = {function, device};
  return node(HARDWARE_DEVICE_PATH, HW_PCI_DP, data);
}

device_path_builder& device_path_builder::file(std::u16string_view name) {
  std::vector<uint8_t> data;
  for (char16_t c : name) {
    data.push_back(static_cast<uint8_t>(c & 0xff));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, data);
}

device_path_builder& device_path_builder::uri(std::string_view url) {
  std::vector<uint8_t> data(url.begin(), url.end());
  return node(MESSAGING_DEVICE_PATH, MSG_URI_DP, data);
}

device_path_builder& device_path_builder::instance_end() {
  return node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE);
}

std::vector<uint8_t> device_path_builder::end() {
  node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return bytes;
}
