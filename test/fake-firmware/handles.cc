#include "test/fake-firmware/handles.h"

#include <algorithm>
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
  active->located.push_back(*protocol);
  for (const auto& e : active->entries)
    if (efi_guid_equal(e.protocol, *protocol)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

// Each handle once, in the order its first matching entry was installed; the buffer is pool
// memory the caller frees, as the firmware's is.
efi_status EFIAPI fake_locate_handle_buffer(efi_locate_search_type search_type, const efi_guid* protocol, void*,
                                            size_t* no_handles, efi_handle** buffer) {
  if (!no_handles || !buffer || (search_type == ByProtocol && !protocol) ||
      (search_type != ByProtocol && search_type != AllHandles))
    return EFI_INVALID_PARAMETER;
  if (active->locate_handle_buffer_failure != EFI_SUCCESS)
    return active->locate_handle_buffer_failure;
  std::vector<efi_handle> found;
  for (const auto& e : active->entries) {
    if (search_type == ByProtocol && !efi_guid_equal(e.protocol, *protocol))
      continue;
    if (std::find(found.begin(), found.end(), e.handle) == found.end())
      found.push_back(e.handle);
  }
  if (found.empty())
    return EFI_NOT_FOUND;
  void* out = nullptr;
  efi_status s = active->firmware().system_table.BootServices->AllocatePool(EfiBootServicesData,
                                                                            found.size() * sizeof(efi_handle), &out);
  if (s != EFI_SUCCESS)
    return s;
  std::memcpy(out, found.data(), found.size() * sizeof(efi_handle));
  *no_handles = found.size();
  *buffer = static_cast<efi_handle*>(out);
  return EFI_SUCCESS;
}

size_t node_length(const uint8_t* node) {
  return size_t{node[2]} | size_t{node[3]} << 8;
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
  if (active->locate_device_path_status != EFI_SUCCESS)
    return active->locate_device_path_status;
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

// One protocol and its interface from a variadic list of a *MultipleProtocolInterfaces call.
struct protocol_pair {
  const efi_guid* protocol;
  void* interface;
};

// The pairs up to the null protocol that ends the list.
std::vector<protocol_pair> read_protocol_pairs(__builtin_ms_va_list& args) {
  std::vector<protocol_pair> pairs;
  for (;;) {
    auto protocol = __builtin_va_arg(args, const efi_guid*);
    if (!protocol)
      return pairs;
    auto interface = __builtin_va_arg(args, void*);
    pairs.push_back({protocol, interface});
  }
}

bool same_device_path(const void* a, const void* b) {
  auto x = static_cast<const uint8_t*>(a);
  auto y = static_cast<const uint8_t*>(b);
  size_t bytes = 0;
  return x && y && is_node_prefix(x, y, &bytes) && is_end_node(y + bytes);
}

bool has_protocol(efi_handle handle, const efi_guid& protocol) {
  for (const auto& e : active->entries)
    if (e.handle == handle && efi_guid_equal(e.protocol, protocol))
      return true;
  return false;
}

// All or nothing, as the firmware does: a protocol already on the handle (or twice in the list)
// is EFI_INVALID_PARAMETER, and a device path that another handle already carries is
// EFI_ALREADY_STARTED. A null *handle gets a new handle.
efi_status EFIAPI fake_install_multiple_protocol_interfaces(efi_handle* handle, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  std::vector<protocol_pair> pairs = read_protocol_pairs(args);
  __builtin_ms_va_end(args);
  active->install_multiple_calls++;
  if (!handle || pairs.empty())
    return EFI_INVALID_PARAMETER;
  if (active->install_multiple_failure != EFI_SUCCESS)
    return active->install_multiple_failure;
  for (size_t i = 0; i < pairs.size(); i++) {
    if (*handle && has_protocol(*handle, *pairs[i].protocol))
      return EFI_INVALID_PARAMETER;
    for (size_t k = 0; k < i; k++)
      if (efi_guid_equal(*pairs[k].protocol, *pairs[i].protocol))
        return EFI_INVALID_PARAMETER;
    if (!efi_guid_equal(*pairs[i].protocol, EFI_DEVICE_PATH_PROTOCOL_GUID))
      continue;
    for (const auto& e : active->entries)
      if (efi_guid_equal(e.protocol, EFI_DEVICE_PATH_PROTOCOL_GUID) &&
          same_device_path(e.interface, pairs[i].interface))
        return EFI_ALREADY_STARTED;
  }
  efi_handle target = *handle;
  if (!target) {
    active->created_handles.emplace_back();
    target = &active->created_handles.back();
  }
  for (const auto& p : pairs)
    active->add(target, *p.protocol, p.interface);
  *handle = target;
  return EFI_SUCCESS;
}

// All or nothing: every pair must be on the handle with that very interface.
efi_status EFIAPI fake_uninstall_multiple_protocol_interfaces(efi_handle handle, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  std::vector<protocol_pair> pairs = read_protocol_pairs(args);
  __builtin_ms_va_end(args);
  active->uninstall_multiple_calls++;
  if (!handle || pairs.empty())
    return EFI_INVALID_PARAMETER;
  for (const auto& p : pairs)
    if (active->refuse_uninstall_of && efi_guid_equal(*active->refuse_uninstall_of, *p.protocol))
      return EFI_ACCESS_DENIED;
  std::vector<size_t> found;
  for (const auto& p : pairs) {
    size_t i = 0;
    while (i < active->entries.size() &&
           !(active->entries[i].handle == handle && efi_guid_equal(active->entries[i].protocol, *p.protocol) &&
             active->entries[i].interface == p.interface))
      i++;
    if (i == active->entries.size())
      return EFI_INVALID_PARAMETER;
    found.push_back(i);
  }
  std::sort(found.begin(), found.end());
  for (size_t k = found.size(); k > 0; k--)
    active->entries.erase(active->entries.begin() + static_cast<ptrdiff_t>(found[k - 1]));
  return EFI_SUCCESS;
}

}  // namespace

void fake_handles::install(fake_firmware& fw) {
  active = this;
  fw_ = &fw;
  fw.set_handle_database(this);
  fw.boot_services.HandleProtocol = fake_handle_protocol;
  fw.boot_services.LocateProtocol = fake_locate_protocol;
  fw.boot_services.LocateHandleBuffer = fake_locate_handle_buffer;
  fw.boot_services.LocateDevicePath = fake_locate_device_path;
  fw.boot_services.InstallMultipleProtocolInterfaces = fake_install_multiple_protocol_interfaces;
  fw.boot_services.UninstallMultipleProtocolInterfaces = fake_uninstall_multiple_protocol_interfaces;
}

fake_handles::fake_handles(fake_firmware& fw) {
  earlier_ = earlier{active, fw.boot_services};
  install(fw);
}

fake_handles::~fake_handles() {
  if (earlier_) {
    efi_boot_services& bs = fw_->boot_services;
    bs.HandleProtocol = earlier_->services.HandleProtocol;
    bs.LocateProtocol = earlier_->services.LocateProtocol;
    bs.LocateHandleBuffer = earlier_->services.LocateHandleBuffer;
    bs.LocateDevicePath = earlier_->services.LocateDevicePath;
    bs.InstallMultipleProtocolInterfaces = earlier_->services.InstallMultipleProtocolInterfaces;
    bs.UninstallMultipleProtocolInterfaces = earlier_->services.UninstallMultipleProtocolInterfaces;
    if (active == this)
      active = earlier_->active;
    if (earlier_->active)
      fw_->set_handle_database(earlier_->active);
    return;
  }
  if (active == this)
    active = nullptr;
}

efi_handle fake_handles::add(const efi_guid& protocol, void* interface) {
  created_handles.emplace_back();
  efi_handle handle = &created_handles.back();
  add(handle, protocol, interface);
  return handle;
}

void fake_handles::install(efi_handle handle, const efi_guid& protocol, void* interface) {
  for (auto& e : entries)
    if (e.handle == handle && efi_guid_equal(e.protocol, protocol)) {
      e.interface = interface;
      return;
    }
  add(handle, protocol, interface);
}

void fake_handles::uninstall(efi_handle handle, const efi_guid& protocol) {
  std::erase_if(entries, [&](const entry& e) { return e.handle == handle && efi_guid_equal(e.protocol, protocol); });
}

void fake_handles::set_device_path(efi_handle handle, const std::vector<uint8_t>& path) {
  uninstall(handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
  add_device_path(handle, path);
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

std::vector<uint8_t> fake_device_path(const std::vector<std::vector<uint8_t>>& nodes) {
  std::vector<uint8_t> path;
  for (const auto& node : nodes) {
    size_t length = node.size() + 2;
    path.insert(path.end(), {node[0], node[1], static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
    path.insert(path.end(), node.begin() + 2, node.end());
  }
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

std::vector<uint8_t> fake_file_path_node(const std::u16string& text) {
  std::vector<uint8_t> node{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP};
  for (char16_t c : text) {
    node.push_back(static_cast<uint8_t>(c));
    node.push_back(static_cast<uint8_t>(c >> 8));
  }
  node.insert(node.end(), {0, 0});
  return node;
}
