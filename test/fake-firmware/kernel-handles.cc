/*
 * Keeps handles with their protocols and points four boot services at functions that search them.
 * Those services receive no context argument, so they reach the database through one file-wide
 * pointer, which the constructor sets and the destructor puts back. Databases can nest, provided
 * they are destroyed in the reverse order of construction. The searches number handles from 1
 * upwards and stop at the first one find does not know. The last two functions build device path
 * bytes in the form set_device_path takes.
 */
#include "test/fake-firmware/kernel-handles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The database the services answer from, null while none is installed.
fake_kernel_handles* active_handles = nullptr;

// Ends the run with a message when a service is reached with no database behind it, rather than
// following a null pointer.
fake_kernel_handles& handles() {
  if (!active_handles) {
    std::fprintf(stderr, "handle service called without fake_kernel_handles\n");
    std::abort();
  }
  return *active_handles;
}

// An unknown handle and a missing protocol both come back from interface_of as null, so both
// answer EFI_UNSUPPORTED and leave *interface alone.
efi_status EFIAPI handle_protocol(efi_handle handle, const efi_guid* protocol, void** interface) {
  if (!protocol || !interface)
    return EFI_INVALID_PARAMETER;
  void* found = handles().interface_of(handle, *protocol);
  if (!found)
    return EFI_UNSUPPORTED;
  *interface = found;
  return EFI_SUCCESS;
}

// The length of the path up to (not including) its end node; SIZE_MAX when it is malformed.
size_t path_length(const uint8_t* path, size_t limit) {
  size_t position = 0;
  // A node's 4-byte header has to fit within the limit before it is read. Running out of bytes
  // without meeting the end node counts as malformed.
  while (position + 4 <= limit) {
    // The length is little-endian and includes the header: bytes 0x0C, 0x01 give 268.
    size_t length = static_cast<size_t>(path[position + 2] | path[position + 3] << 8);
    // A length of 0 would keep the walk on the same node forever.
    if (length < 4)
      return SIZE_MAX;
    // The type's top bit is ignored. An end node of another subtype only closes one instance of
    // the path and is stepped over.
    if ((path[position] & 0x7f) == END_DEVICE_PATH_TYPE && path[position + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return position;
    position += length;
  }
  return SIZE_MAX;
}

// Whether the handle's path (without its end) is a whole-node prefix of the asked path.
bool path_prefix(const std::vector<uint8_t>& handle_path, const uint8_t* asked, size_t* out_matched) {
  size_t length = path_length(handle_path.data(), handle_path.size());
  if (length == SIZE_MAX)
    return false;
  // The compared length stops before the handle's end node, since the asked path may go on with
  // further nodes there.
  if (std::memcmp(handle_path.data(), asked, length) != 0)
    return false;
  *out_matched = length;
  return true;
}

efi_status EFIAPI locate_device_path(const efi_guid* protocol, efi_device_path_protocol** device_path,
                                     efi_handle* device) {
  fake_kernel_handles& h = handles();
  if (!protocol || !device_path || !*device_path || !device)
    return EFI_INVALID_PARAMETER;
  if (h.locate_device_path_status != EFI_SUCCESS)
    return h.locate_device_path_status;
  const auto* asked = reinterpret_cast<const uint8_t*>(*device_path);
  // The asked path is walked node by node only as far as a handle's path reaches; each handle's
  // path bounds its own comparison.
  efi_handle best = nullptr;
  size_t best_length = 0;
  bool found = false;
  // add hands out 1, 2, 3 and so on, and nothing here drops an entry, so the first unknown number
  // is the end.
  for (size_t i = 0;; i++) {
    fake_kernel_handles::entry* e = h.find(reinterpret_cast<efi_handle>(i + 1));
    if (!e)
      break;
    size_t matched = 0;
    bool has_protocol = false;
    for (auto& [guid, interface] : e->protocols)
      has_protocol |= efi_guid_equal(guid, *protocol);
    // Only bytes given to set_device_path are compared; a device path interface put in through
    // install alone does not match.
    if (!has_protocol || e->device_path.empty() || !path_prefix(e->device_path, asked, &matched))
      continue;
    // The longest match wins, and the earlier handle on a tie. Matches of 12 and 18 bytes pick the
    // second handle and move *device_path on by 18. The found flag lets a path holding just an end
    // node match with length 0.
    if (!found || matched > best_length) {
      found = true;
      best = reinterpret_cast<efi_handle>(i + 1);
      best_length = matched;
    }
  }
  if (!found)
    return EFI_NOT_FOUND;
  *device_path = reinterpret_cast<efi_device_path_protocol*>(const_cast<uint8_t*>(asked) + best_length);
  *device = best;
  return EFI_SUCCESS;
}

efi_status EFIAPI locate_protocol(const efi_guid* protocol, void*, void** interface) {
  fake_kernel_handles& h = handles();
  if (!protocol || !interface)
    return EFI_INVALID_PARAMETER;
  // Logged ahead of the search, so lookups that find nothing are listed too.
  h.located.push_back(*protocol);
  for (size_t i = 0;; i++) {
    fake_kernel_handles::entry* e = h.find(reinterpret_cast<efi_handle>(i + 1));
    if (!e)
      break;
    // The lowest handle with the protocol answers, whatever order the protocols were installed in
    // across handles.
    for (auto& [guid, found] : e->protocols) {
      if (efi_guid_equal(guid, *protocol)) {
        *interface = found;
        return EFI_SUCCESS;
      }
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

efi_status EFIAPI locate_handle_buffer(efi_locate_search_type search_type, const efi_guid* protocol, void*,
                                       size_t* no_handles, efi_handle** buffer) {
  fake_kernel_handles& h = handles();
  if (search_type != ByProtocol || !protocol || !no_handles || !buffer)
    return EFI_INVALID_PARAMETER;
  std::vector<efi_handle> matching;
  for (size_t i = 0;; i++) {
    efi_handle handle = reinterpret_cast<efi_handle>(i + 1);
    if (!h.find(handle))
      break;
    if (h.interface_of(handle, *protocol))
      matching.push_back(handle);
  }
  if (matching.empty())
    return EFI_NOT_FOUND;
  // The array comes from the firmware's own AllocatePool, so the caller can give it back with
  // FreePool and a pool failure reaches the caller as this call's status.
  void* block = nullptr;
  efi_status s = h.firmware().system_table.BootServices->AllocatePool(
      EfiBootServicesData, matching.size() * sizeof(efi_handle), &block);
  if (s != EFI_SUCCESS)
    return s;
  std::memcpy(block, matching.data(), matching.size() * sizeof(efi_handle));
  *no_handles = matching.size();
  *buffer = static_cast<efi_handle*>(block);
  return EFI_SUCCESS;
}

}  // namespace

// The table and the database active so far are saved before the four entries are overwritten, for
// the destructor to restore.
fake_kernel_handles::fake_kernel_handles(fake_firmware& firmware)
    : firmware_(firmware), previous_(firmware.boot_services), previous_active_(active_handles) {
  firmware_.boot_services.HandleProtocol = handle_protocol;
  firmware_.boot_services.LocateDevicePath = locate_device_path;
  firmware_.boot_services.LocateProtocol = locate_protocol;
  firmware_.boot_services.LocateHandleBuffer = locate_handle_buffer;
  active_handles = this;
}

fake_kernel_handles::~fake_kernel_handles() {
  // Just these four entries are put back, so changes made to other services in the meantime
  // survive.
  firmware_.boot_services.HandleProtocol = previous_.HandleProtocol;
  firmware_.boot_services.LocateDevicePath = previous_.LocateDevicePath;
  firmware_.boot_services.LocateProtocol = previous_.LocateProtocol;
  firmware_.boot_services.LocateHandleBuffer = previous_.LocateHandleBuffer;
  active_handles = previous_active_;
}

// Handles are 1-based indices: never null, never a pointer into the fake's own memory.
fake_kernel_handles::entry* fake_kernel_handles::find(efi_handle handle) {
  auto index = reinterpret_cast<uintptr_t>(handle);
  // With 3 entries, handles 1 to 3 are known, while 0 and 4 give null.
  if (index == 0 || index > entries_.size())
    return nullptr;
  return entries_[index - 1].get();
}

void* fake_kernel_handles::interface_of(efi_handle handle, const efi_guid& protocol) {
  entry* e = find(handle);
  if (!e)
    return nullptr;
  for (auto& [guid, interface] : e->protocols)
    if (efi_guid_equal(guid, protocol))
      return interface;
  return nullptr;
}

efi_handle fake_kernel_handles::add(const efi_guid& protocol, void* interface) {
  // The entry goes in first: the new size is then its 1-based handle, and install can find it.
  entries_.push_back(std::make_unique<entry>());
  efi_handle handle = reinterpret_cast<efi_handle>(entries_.size());
  install(handle, protocol, interface);
  return handle;
}

// The handle has to be one that add returned. A protocol is held at most once per handle, so
// installing it again swaps the interface and keeps its place in the search order.
void fake_kernel_handles::install(efi_handle handle, const efi_guid& protocol, void* interface) {
  entry* e = find(handle);
  for (auto& [guid, existing] : e->protocols) {
    if (efi_guid_equal(guid, protocol)) {
      existing = interface;
      return;
    }
  }
  e->protocols.emplace_back(protocol, interface);
}

void fake_kernel_handles::uninstall(efi_handle handle, const efi_guid& protocol) {
  entry* e = find(handle);
  // Removing a protocol the handle does not have changes nothing.
  std::erase_if(e->protocols, [&](const auto& p) { return efi_guid_equal(p.first, protocol); });
}

void fake_kernel_handles::set_device_path(efi_handle handle, const std::vector<uint8_t>& path) {
  entry* e = find(handle);
  // Copied before installing, because the interface is a pointer into this copy, and assigning a
  // new path may move the bytes. The path needs its end node, or path_length rejects it and the
  // handle never matches.
  e->device_path = path;
  install(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, e->device_path.data());
}

std::vector<uint8_t> fake_device_path(const std::vector<std::vector<uint8_t>>& nodes) {
  std::vector<uint8_t> path;
  for (const auto& node : nodes) {
    // A node comes without its 2-byte length field, which the 2 accounts for. Type, subtype and 8
    // data bytes give 12, written as 0x0C, 0x00. Each node needs at least its type and subtype.
    size_t length = node.size() + 2;
    path.insert(path.end(), {node[0], node[1], static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
    path.insert(path.end(), node.begin() + 2, node.end());
  }
  // The end node is a bare header, so its length is 4.
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

std::vector<uint8_t> fake_file_path_node(const std::u16string& text) {
  std::vector<uint8_t> node{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP};
  // Each unit goes in low byte first: 'A' becomes 0x41, 0x00.
  for (char16_t c : text) {
    node.push_back(static_cast<uint8_t>(c));
    node.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The text's terminating null is part of the node's data. A 2-unit text makes 8 bytes here and a
  // length of 10 in fake_device_path.
  node.insert(node.end(), {0, 0});
  return node;
}
