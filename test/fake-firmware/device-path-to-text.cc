#include "test/fake-firmware/device-path-to-text.h"

#include <cstdio>
#include <string>

namespace {

// The protocol's functions get no self pointer, so the one installed piece answers.
fake_device_path_to_text* active = nullptr;

size_t node_length(const uint8_t* node) {
  return size_t{node[2]} | size_t{node[3]} << 8;
}

std::u16string ascii(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

std::u16string node_text(const uint8_t* node) {
  const uint8_t* data = node + 4;
  size_t n = node_length(node) - 4;
  if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_FILEPATH_DP) {
    std::u16string name;
    for (size_t i = 0; i + 1 < n; i += 2) {
      auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (unit == 0)
        break;
      name.push_back(unit);
    }
    return name;
  }
  if (node[0] == HARDWARE_DEVICE_PATH && node[1] == HW_PCI_DP && n == 2) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "Pci(0x%x,0x%x)", data[1], data[0]);
    return ascii(buf);
  }
  if (node[0] == MESSAGING_DEVICE_PATH && node[1] == MSG_URI_DP)
    return u"Uri(" + ascii(std::string(data, data + n)) + u")";
  std::string text = "Path(" + std::to_string(node[0]) + "," + std::to_string(node[1]) + ",";
  for (size_t i = 0; i < n; i++) {
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02X", data[i]);
    text += hex;
  }
  return ascii(text + ")");
}

// Pool memory, as the firmware's answer is: the caller frees it with FreePool.
char16_t* pool_copy(const std::u16string& text) {
  void* out = nullptr;
  if (active->firmware->system_table.BootServices->AllocatePool(EfiLoaderData, (text.size() + 1) * sizeof(char16_t),
                                                                &out) != EFI_SUCCESS)
    return nullptr;
  std::char_traits<char16_t>::copy(static_cast<char16_t*>(out), text.c_str(), text.size() + 1);
  return static_cast<char16_t*>(out);
}

bool record_call(bool display_only, bool allow_shortcuts) {
  active->calls++;
  active->last_display_only = display_only;
  active->last_allow_shortcuts = allow_shortcuts;
  return !active->refuse;
}

char16_t* EFIAPI fake_node_to_text(const efi_device_path_protocol* node, bool display_only, bool allow_shortcuts) {
  FAKE_PROTOCOL_CALL(nullptr);
  if (!record_call(display_only, allow_shortcuts) || !node)
    return nullptr;
  auto bytes = reinterpret_cast<const uint8_t*>(node);
  if (node_length(bytes) < 4)
    return nullptr;
  return pool_copy(node_text(bytes));
}

char16_t* EFIAPI fake_path_to_text(const efi_device_path_protocol* path, bool display_only, bool allow_shortcuts) {
  FAKE_PROTOCOL_CALL(nullptr);
  if (!record_call(display_only, allow_shortcuts) || !path)
    return nullptr;
  std::u16string text;
  bool need_slash = false;
  for (auto node = reinterpret_cast<const uint8_t*>(path);; node += node_length(node)) {
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      break;
    if (node_length(node) < 4)
      return nullptr;  // a broken path never loops here
    if (node[0] == END_DEVICE_PATH_TYPE) {
      text += u",";
      need_slash = false;
      continue;
    }
    if (need_slash)
      text += u"/";
    text += node_text(node);
    need_slash = true;
  }
  return pool_copy(text);
}

}  // namespace

fake_device_path_to_text::fake_device_path_to_text() {
  static_assert(offsetof(fake_device_path_to_text, proto) == 0);
  proto.ConvertDeviceNodeToText = fake_node_to_text;
  proto.ConvertDevicePathToText = fake_path_to_text;
}

fake_device_path_to_text::~fake_device_path_to_text() {
  if (active == this)
    active = nullptr;
}

void fake_device_path_to_text::install(fake_handles& handles) {
  active = this;
  firmware = &handles.firmware();
  handles.add(this, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &proto);
}
