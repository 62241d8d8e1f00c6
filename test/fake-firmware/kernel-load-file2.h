#pragma once
// A LoadFile2 provider: serves one byte buffer through a handle that carries the protocol and a
// device path (the initrd vendor-media path by default), with the answers it gives adjustable.

#include <cstdint>
#include <vector>

#include "platform/efi/protocol/load-file2.h"
#include "platform/efi/status.h"
#include "test/fake-firmware/handles.h"

struct fake_kernel_load_file2 {
  fake_kernel_load_file2(fake_kernel_handles& handles, std::vector<uint8_t> data);
  // The same on another device path.
  fake_kernel_load_file2(fake_kernel_handles& handles, std::vector<uint8_t> data, const std::vector<uint8_t>& path);

  std::vector<uint8_t> data;
  // The answer to a call without room (the size query), normally EFI_BUFFER_TOO_SMALL.
  efi_status probe_status = EFI_BUFFER_TOO_SMALL;
  // The answer to a call with room, normally EFI_SUCCESS after copying the data.
  efi_status load_status = EFI_SUCCESS;
  // When set, the size a successful load reports instead of the data's.
  bool report_size_override = false;
  size_t reported_size = 0;

  struct call {
    size_t buffer_size;
    bool with_buffer;
    bool boot_policy;
    std::vector<uint8_t> remaining_path;  // the first node the caller passed
  };
  std::vector<call> calls;
  efi_handle handle = nullptr;

 private:
  struct wrapper {
    efi_load_file2_protocol proto;  // first: the protocol pointer is the wrapper's address
    fake_kernel_load_file2* fake;
  };
  wrapper wrapper_{};
  static efi_status EFIAPI load_file(efi_load_file2_protocol* self, efi_device_path_protocol* file_path,
                                     bool boot_policy, size_t* buffer_size, void* buffer);
};

// The bytes of KIVAR_INITRD_MEDIA.
std::vector<uint8_t> kivar_initrd_media_bytes();
