#pragma once
// The device-path-from-text protocol: texts the test names convert to the paths it gives; any
// other text converts, as firmware does, to a path of one media file-path node. Results are
// pool blocks of the fake firmware, which the caller frees.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/efi/protocol/device-path-from-text.h"
#include "test/fake-firmware/handles.h"

struct fake_kernel_text_to_path {
  explicit fake_kernel_text_to_path(fake_handles& handles);
  fake_kernel_text_to_path(const fake_kernel_text_to_path&) = delete;
  fake_kernel_text_to_path& operator=(const fake_kernel_text_to_path&) = delete;
  ~fake_kernel_text_to_path();

  std::map<std::u16string, std::vector<uint8_t>> paths;
  std::vector<std::u16string> converted;  // every text asked for
  efi_handle handle = nullptr;
  fake_firmware* firmware = nullptr;  // the pool its results come from

 private:
  struct wrapper {
    efi_device_path_from_text_protocol proto;
    fake_kernel_text_to_path* fake;
  };
  wrapper wrapper_{};
};
