#pragma once
// Device paths: walking their nodes, cutting and replacing nodes, and turning a path into text
// or into the URL of a network boot.
//
// Paths come from the firmware and from disk contents, so nothing here trusts a node: a Length
// below the 4-byte header or a node that runs past the known bytes stops the walk with a status
// instead of halting or reading beyond the path.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/efi/device-path.h"
#include "platform/efi/status.h"
#include "src/boot/util.h"

// Steps through the nodes before the end-of-path node, end-of-instance nodes included.
struct device_path_walker {
  const uint8_t* at;  // the node the next step examines
  // Bytes that may be read from `at`. A firmware path has no size of its own (SIZE_MAX): only
  // its node lengths bound it.
  size_t limit;
  // After the walk: EFI_SUCCESS when it reached the end-of-path node, EFI_INVALID_PARAMETER at a
  // node shorter than its header, EFI_BAD_BUFFER_SIZE at a node that runs past `limit`.
  efi_status status;
  const efi_device_path_protocol* end;  // the end-of-path node, once reached
  bool done;
};

device_path_walker device_path_walk(const efi_device_path_protocol* path);
// For a path held in a buffer of known size: no byte outside `bytes` is read.
device_path_walker device_path_walk_bytes(std::span<const uint8_t> bytes);
// The next node, or null when the walk is over; then check `status`, every time.
const efi_device_path_protocol* device_path_walker_next(device_path_walker* walker);

// Type 0x7f, subtype 0xff. Asserts "dp" on null.
bool device_path_is_end(const efi_device_path_protocol* node);

// The node after `node`; null when node's Length is below its 4-byte header, which would make a
// walk loop or step backwards: a caller walking by hand must stop there.
const efi_device_path_protocol* device_path_next_node(const efi_device_path_protocol* node);

// The end-of-path node of `path` (end-of-instance nodes are stepped over), or null when a bad
// node comes first.
const efi_device_path_protocol* device_path_end_node(const efi_device_path_protocol* path);
inline efi_device_path_protocol* device_path_end_node(efi_device_path_protocol* path) {
  return const_cast<efi_device_path_protocol*>(
      device_path_end_node(static_cast<const efi_device_path_protocol*>(path)));
}

// A new path: the nodes of `path` before `node`, then `new_node` when not null, then an
// end-of-path node. Everything from `node` on is left out. `node` must be a node reached by
// walking `path` (or `path` itself).
pool_ptr<efi_device_path_protocol> device_path_replace_node(const efi_device_path_protocol* path,
                                                            const efi_device_path_protocol* node,
                                                            const efi_device_path_protocol* new_node);

// The text of a path in a new UTF-16 string the caller owns, from the firmware's
// device-path-to-text protocol when present, else built from the nodes. Returns
// EFI_NOT_FOUND for a path that holds only its end node (it has no text),
// EFI_INVALID_PARAMETER or EFI_BAD_BUFFER_SIZE for a malformed path and EFI_OUT_OF_RESOURCES
// when the firmware gives no text; *out_text is set only on success.
efi_status device_path_to_str(const efi_device_path_protocol* path, pool_ptr<char16_t>* out_text);

// The URL in the first URI node of the handle's device path, as a new UTF-16 string; nothing
// for a null handle, no device path, no URI node, an empty URI or a malformed path.
pool_ptr<char16_t> device_url_from_handle(efi_handle handle);
