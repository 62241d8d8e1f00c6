// Device paths come from the firmware, from boot entries and from disks: the bounded walk, the
// text form with and without the firmware's renderer, the URL of a handle, the companion
// directory and node replacement, on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/boot/device-path-util.h"
#include "src/boot/efi-file.h"
#include "src/boot/util.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/device-path-to-text.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/handles.h"
#include "test/fake-firmware/memory.h"

namespace {

void exercise_text(const efi_device_path_protocol* path) {
  pool_ptr<char16_t> text;
  if (device_path_to_str(path, &text) == EFI_SUCCESS && !text)
    __builtin_trap();  // success always comes with a text
  pool_ptr<char16_t> extra = image_extra_directory(path);
}

// Runs every walk on `bytes`, a heap buffer of exactly that size, so a read past it shows.
void exercise(fake_handles& handles, std::span<const uint8_t> bytes) {
  handles.entries.clear();  // starts without the renderer
  device_path_walker walker = device_path_walk_bytes(bytes);
  std::vector<const efi_device_path_protocol*> nodes;
  while (const efi_device_path_protocol* node = device_path_walker_next(&walker))
    nodes.push_back(node);
  // The walks over a bare pointer trust the path to carry its own end, as firmware paths do:
  // they run on every input whose nodes lie inside the buffer, malformed ones included.
  if (walker.status == EFI_BAD_BUFFER_SIZE)
    return;
  auto path = reinterpret_cast<const efi_device_path_protocol*>(bytes.data());

  if ((device_path_end_node(path) != nullptr) != (walker.status == EFI_SUCCESS))
    __builtin_trap();
  exercise_text(path);

  int handle = 0;
  handles.add(&handle, EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(bytes.data()));
  pool_ptr<char16_t> url = device_url_from_handle(&handle);

  // Every cut point, with the first node as the replacement (a few: each copy is O(size)).
  for (size_t i = 0; i < nodes.size() && i < 16; i++)
    pool_ptr<efi_device_path_protocol> replaced = device_path_replace_node(path, nodes[i], nodes[0]);

  fake_device_path_to_text to_text;
  to_text.install(handles);
  exercise_text(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  fake_memory memory;
  fake_handles handles;
  memory.install(fw);
  handles.install(fw);
  stub_binding scope{fw};

  exercise(handles, std::span<const uint8_t>(data, size));
  // The same bytes with an end node after them reach the node kinds far more often.
  std::vector<uint8_t> terminated(data, data + size);
  terminated.insert(terminated.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  terminated.shrink_to_fit();
  exercise(handles, terminated);

  if (memory.live_pool() != 0)
    __builtin_trap();
  return 0;
}
