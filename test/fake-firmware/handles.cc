#include "test/fake-firmware/handles.h"

#include <cstring>

namespace {

fake_handles* active = nullptr;

efi_status EFIAPI fake_handle_protocol(efi_handle handle, const efi_guid* protocol, void** interface) {
  if (!protocol || !interface)
    return EFI_INVALID_PARAMETER;
  for (const auto& e : active->entries)
    if (e.handle == handle && efi_guid_equal(e.protocol, *protocol)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  return EFI_UNSUPPORTED;
}

efi_status EFIAPI fake_locate_protocol(const efi_guid* protocol, void*, void** interface) {
  if (!protocol || !interface)
    return EFI_INVALID_PARAMETER;
  for (const auto& e : active->entries)
    if (efi_guid_equal(e.protocol, *protocol)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

size_t node_length(const uint8_t* node) {
  return node[2] | (node[3] << 8);
}

bool is_end_node(const uint8_t* node) {
  return node[0] == END_DEVICE_PATH_TYPE;
}

// Whether every node of `prefix` (up to its first end node of either kind) equals the node at
// the same place in `path`; *out_bytes is the size of those nodes. A node shorter than its
// header ends the comparison as a mismatch, so a broken path never matches or loops.
bool is_node_prefix(const uint8_t* prefix, const uint8_t* path, size_t* out_bytes) {
  size_t offset = 0;
  for (;;) {
    const uint8_t* a = prefix + offset;
    if (is_end_node(a)) {
      *out_bytes = offset;
      return true;
    }
    const uint8_t* b = path + offset;
    size_t length = node_length(a);
    if (length < sizeof(efi_device_path_protocol) || is_end_node(b) || node_length(b) != length ||
        std::memcmp(a, b, length) != 0)
      return false;
    offset += length;
  }
}

efi_status EFIAPI fake_locate_device_path(const efi_guid* protocol, efi_device_path_protocol** device_path,
                                          efi_handle* device) {
  active->locate_device_path_calls++;
  if (!protocol || !device_path || !*device_path || !device)
    return EFI_INVALID_PARAMETER;
  auto path = reinterpret_cast<const uint8_t*>(*device_path);
  efi_handle best = nullptr;
  size_t best_bytes = 0;
  bool found = false;
  for (const auto& e : active->entries) {
    if (!efi_guid_equal(e.protocol, *protocol))
      continue;
    auto handle_path = static_cast<const uint8_t*>(active->find(e.handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    size_t bytes = 0;
    if (!handle_path || !is_node_prefix(handle_path, path, &bytes))
      continue;
    if (!found || bytes > best_bytes) {
      best = e.handle;
      best_bytes = bytes;
      found = true;
    }
  }
  if (!found)
    return EFI_NOT_FOUND;
  *device_path = reinterpret_cast<efi_device_path_protocol*>(const_cast<uint8_t*>(path + best_bytes));
  *device = best;
  return EFI_SUCCESS;
}

}  // namespace

void fake_handles::install(fake_firmware& fw) {
  active = this;
  fw.boot_services.HandleProtocol = fake_handle_protocol;
  fw.boot_services.LocateProtocol = fake_locate_protocol;
  fw.boot_services.LocateDevicePath = fake_locate_device_path;
}

fake_handles::~fake_handles() {
  if (active == this)
    active = nullptr;
}

void fake_handles::add(efi_handle handle, const efi_guid& protocol, void* interface) {
  entries.push_back({handle, protocol, interface});
}

void* fake_handles::find(efi_handle handle, const efi_guid& protocol) const {
  for (const auto& e : entries)
    if (e.handle == handle && efi_guid_equal(e.protocol, protocol))
      return e.interface;
  return nullptr;
}

efi_device_path_protocol* fake_handles::add_device_path(efi_handle handle, std::vector<uint8_t> path) {
  owned_paths.push_back(std::move(path));
  auto installed = reinterpret_cast<efi_device_path_protocol*>(owned_paths.back().data());
  add(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, installed);
  return installed;
}
