// Device-path walking, editing and text.

#include "src/boot/device-path-util.h"

#include <utility>

#include "platform/efi/protocol/device-path-to-text.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"

constexpr size_t NODE_HEADER = sizeof(efi_device_path_protocol);

device_path_walker device_path_walk(const efi_device_path_protocol* path) {
  stub_assert_text(path, "dp");
  return {reinterpret_cast<const uint8_t*>(path), SIZE_MAX, EFI_SUCCESS, nullptr, false};
}

device_path_walker device_path_walk_bytes(std::span<const uint8_t> bytes) {
  return {bytes.data(), bytes.size(), EFI_SUCCESS, nullptr, false};
}

const efi_device_path_protocol* device_path_walker_next(device_path_walker* walker) {
  stub_assert(walker);
  if (walker->done)
    return nullptr;
  if (walker->limit < NODE_HEADER) {
    walker->status = EFI_BAD_BUFFER_SIZE;
    walker->done = true;
    return nullptr;
  }
  auto node = reinterpret_cast<const efi_device_path_protocol*>(walker->at);
  if (device_path_is_end(node)) {
    walker->end = node;
    walker->done = true;
    return nullptr;
  }
  size_t length = efi_device_path_node_length(*node);
  if (length < NODE_HEADER) {
    walker->status = EFI_INVALID_PARAMETER;
    walker->done = true;
    return nullptr;
  }
  if (length > walker->limit) {
    walker->status = EFI_BAD_BUFFER_SIZE;
    walker->done = true;
    return nullptr;
  }
  walker->at += length;
  if (walker->limit != SIZE_MAX)
    walker->limit -= length;
  return node;
}

bool device_path_is_end(const efi_device_path_protocol* node) {
  stub_assert_text(node, "dp");
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

const efi_device_path_protocol* device_path_next_node(const efi_device_path_protocol* node) {
  stub_assert_text(node, "dp");
  size_t length = efi_device_path_node_length(*node);
  if (length < NODE_HEADER)
    return nullptr;
  return reinterpret_cast<const efi_device_path_protocol*>(reinterpret_cast<const uint8_t*>(node) + length);
}

const efi_device_path_protocol* device_path_end_node(const efi_device_path_protocol* path) {
  device_path_walker walker = device_path_walk(path);
  while (device_path_walker_next(&walker)) {
  }
  return walker.status == EFI_SUCCESS ? walker.end : nullptr;
}

pool_ptr<efi_device_path_protocol> device_path_replace_node(const efi_device_path_protocol* path,
                                                            const efi_device_path_protocol* node,
                                                            const efi_device_path_protocol* new_node) {
  stub_assert(path);
  stub_assert(node);
  auto start = reinterpret_cast<const uint8_t*>(path);
  auto cut = reinterpret_cast<const uint8_t*>(node);
  stub_assert(cut >= start);
  size_t head = static_cast<size_t>(cut - start);
  size_t new_length = 0;
  if (new_node) {
    new_length = efi_device_path_node_length(*new_node);
    // The new node is ours, built by the caller: a short one is a programming error.
    stub_assert(new_length >= NODE_HEADER);
  }
  size_t size = 0;
  stub_assert_text(add_safe(head, new_length, &size) && add_safe(size, NODE_HEADER, &size),
                   "ADD_SAFE(&size, new_node_length + sizeof(EFI_DEVICE_PATH))");
  auto out = static_cast<uint8_t*>(xmalloc(size));
  memcpy_internal(out, start, head);
  memcpy_internal(out + head, new_node, new_length);
  memcpy_internal(out + head + new_length, &EFI_END_DEVICE_PATH, NODE_HEADER);
  return pool_ptr<efi_device_path_protocol>{reinterpret_cast<efi_device_path_protocol*>(out)};
}

// The name of a media file-path node, bounded by the node: a name without its NUL ends with the
// node. Copied unit by unit because nodes are not aligned for char16_t.
static char16_t* file_path_node_name(const efi_device_path_protocol* node) {
  size_t units = (efi_device_path_node_length(*node) - NODE_HEADER) / sizeof(char16_t);
  auto data = reinterpret_cast<const uint8_t*>(node) + NODE_HEADER;
  char16_t* name = xnew_array<char16_t>(units + 1);
  size_t n = 0;
  for (; n < units; n++) {
    auto unit = static_cast<char16_t>(data[2 * n] | (data[2 * n + 1] << 8));
    if (unit == 0)
      break;
    name[n] = unit;
  }
  name[n] = 0;
  return name;
}

static char16_t* node_text_append(const char16_t* text, const efi_device_path_protocol* node) {
  const char16_t* before = text ? text : u"";
  if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
    pool_ptr<char16_t> name{file_path_node_name(node)};
    return format_alloc("%ls%s%ls", before, text ? "\\" : "", name.get());
  }
  if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE)
    return format_alloc("%ls%s,", before, text ? "\\" : "");

  size_t data_size = efi_device_path_node_length(*node) - NODE_HEADER;
  pool_ptr<char16_t> hex{hex_string_of_bytes(reinterpret_cast<const uint8_t*>(node) + NODE_HEADER, data_size)};
  return format_alloc("%ls%sPath(%u,%u%s%ls)", before, text ? "/" : "", unsigned{node->Type}, unsigned{node->SubType},
                      data_size > 0 ? "," : "", hex.get());
}

efi_status device_path_to_str(const efi_device_path_protocol* path, pool_ptr<char16_t>* out_text) {
  stub_assert_text(path, "dp");
  stub_assert(out_text);

  // Checked before the firmware sees the path: its renderer would walk a malformed path just
  // as blindly, and an empty path has no text whoever renders it.
  device_path_walker walker = device_path_walk(path);
  size_t n_nodes = 0;
  while (device_path_walker_next(&walker))
    n_nodes++;
  if (walker.status != EFI_SUCCESS)
    return walker.status;
  if (n_nodes == 0)
    return EFI_NOT_FOUND;

  efi_device_path_to_text_protocol* to_text = nullptr;
  if (BS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&to_text)) ==
          EFI_SUCCESS &&
      to_text) {
    char16_t* text = to_text->ConvertDevicePathToText(path, /*display_only=*/false, /*allow_shortcuts=*/false);
    if (!text)
      return EFI_OUT_OF_RESOURCES;
    out_text->reset(text);
    return EFI_SUCCESS;
  }

  pool_ptr<char16_t> text;
  walker = device_path_walk(path);
  while (const efi_device_path_protocol* node = device_path_walker_next(&walker))
    text.reset(node_text_append(text.get(), node));
  *out_text = std::move(text);
  return EFI_SUCCESS;
}

pool_ptr<char16_t> device_url_from_handle(efi_handle handle) {
  if (!handle)
    return {};
  efi_device_path_protocol* path = nullptr;
  if (BS->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&path)) != EFI_SUCCESS ||
      !path)
    return {};

  device_path_walker walker = device_path_walk(path);
  while (const efi_device_path_protocol* node = device_path_walker_next(&walker)) {
    if (node->Type != MESSAGING_DEVICE_PATH || node->SubType != MSG_URI_DP)
      continue;
    size_t length = efi_device_path_node_length(*node);
    if (length <= NODE_HEADER)
      return {};
    return pool_ptr<char16_t>{xstrn8_to_16(reinterpret_cast<const char*>(node) + NODE_HEADER, length - NODE_HEADER)};
  }
  return {};
}
