#include "test/fake-firmware/device-path-from-text.h"

#include <cstring>

namespace {

// The protocol's functions take no self pointer: the one live instance answers.
fake_kernel_text_to_path* active_text_to_path = nullptr;

efi_device_path_protocol* EFIAPI convert_text_to_device_path(const char16_t* text) {
  FAKE_PROTOCOL_CALL(nullptr);
  fake_kernel_text_to_path& f = *active_text_to_path;
  std::u16string t(text ? text : u"");
  f.converted.push_back(t);
  auto found = f.paths.find(t);
  std::vector<uint8_t> path = found != f.paths.end() ? found->second : fake_device_path({fake_file_path_node(t)});
  void* block = nullptr;
  if (f.firmware->system_table.BootServices->AllocatePool(EfiBootServicesData, path.size(), &block) != EFI_SUCCESS)
    return nullptr;
  std::memcpy(block, path.data(), path.size());
  return static_cast<efi_device_path_protocol*>(block);
}

efi_device_path_protocol* EFIAPI convert_text_to_device_node(const char16_t*) {
  FAKE_PROTOCOL_CALL(nullptr);
  return nullptr;
}

}  // namespace

fake_kernel_text_to_path::fake_kernel_text_to_path(fake_handles& handles) {
  wrapper_.proto.ConvertTextToDevicePath = convert_text_to_device_path;
  wrapper_.proto.ConvertTextToDeviceNode = convert_text_to_device_node;
  wrapper_.fake = this;
  firmware = &handles.firmware();
  active_text_to_path = this;
  handle = handles.add(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &wrapper_.proto);
}

fake_kernel_text_to_path::~fake_kernel_text_to_path() {
  active_text_to_path = nullptr;
}
