// ConOut's device path comes from the firmware: the serial-port lookup and the console search
// that logs its text, on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "src/boot/console.h"
#include "src/boot/device-path-util.h"
#include "src/boot/efi-log.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/console.h"
#include "test/fake-firmware/firmware.h"
#include "test/fake-firmware/handles.h"
#include "test/fake-firmware/memory.h"

namespace {

// What the lookup must answer: the UID of the first ACPI PNP0501 node of at least 12 bytes
// before the end node, found by the bounded walk.
bool expected_index(std::span<const uint8_t> bytes, uint32_t* out_index) {
  device_path_walker walker = device_path_walk_bytes(bytes);
  while (const efi_device_path_protocol* node = device_path_walker_next(&walker)) {
    auto p = reinterpret_cast<const uint8_t*>(node);
    uint32_t hid = 0;
    if (node->Type != ACPI_DEVICE_PATH || node->SubType != ACPI_DP || efi_device_path_node_length(*node) < 12)
      continue;
    std::memcpy(&hid, p + 4, 4);
    if (hid == EISA_PNP0501) {
      std::memcpy(out_index, p + 8, 4);
      return true;
    }
  }
  return false;
}

void exercise(fake_firmware& fw, fake_handles& handles, fake_console& console, std::span<const uint8_t> bytes) {
  // The lookup trusts a firmware path to carry its own end: only paths whose nodes lie inside
  // the buffer are given to it, malformed ones included.
  device_path_walker walker = device_path_walk_bytes(bytes);
  while (device_path_walker_next(&walker)) {
  }
  if (walker.status == EFI_BAD_BUFFER_SIZE)
    return;
  auto path = reinterpret_cast<const efi_device_path_protocol*>(bytes.data());

  uint32_t want = 0, index = 0;
  bool found = serial_port_index_from_device_path(path, &index) == EFI_SUCCESS;
  if (found != expected_index(bytes, &want) || (found && index != want))
    __builtin_trap();

  handles.entries.clear();
  fw.system_table.ConsoleOutHandle = console.add_to(handles);
  handles.add(fw.system_table.ConsoleOutHandle, EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(bytes.data()));
  uint32_t console_index = 0;
  if ((find_serial_console_index(&console_index) == EFI_SUCCESS) != found || (found && console_index != want))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  fake_memory memory;
  fake_handles handles;
  fake_console console;
  console.mirror_to_stderr = false;
  memory.install(fw);
  handles.install(fw);
  console.install(fw);
  stub_binding scope{fw};
  max_log_level = LOG_DEBUG;  // the path's text is rendered and logged too

  exercise(fw, handles, console, std::span<const uint8_t>(data, size));
  // With an end node after the bytes the lookup runs on far more inputs.
  std::vector<uint8_t> terminated(data, data + size);
  terminated.insert(terminated.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  terminated.shrink_to_fit();
  exercise(fw, handles, console, terminated);

  if (memory.live_pool() != 0)
    __builtin_trap();
  return 0;
}
