// Builds EFI_LOAD_OPTION records, the boot-option form some firmware hands over as load
// options: attributes, file-path list length, description, device path, optional data. Valid
// by default (a media file-path node and the end node), so a test changes only the field under
// test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct kernel_load_option_fixture {
  uint32_t attributes = 0x1;  // active
  std::u16string description = u"Corvane";
  bool description_terminated = true;
  // The device path's bytes; the default is a file-path node for "\kernel.efi" and the end node.
  std::vector<uint8_t> device_path;
  std::optional<uint16_t> file_path_list_length;  // the path's size unless set
  std::vector<uint8_t> optional_data;

  static kernel_load_option_fixture standard();
  std::vector<uint8_t> bytes() const;
};
