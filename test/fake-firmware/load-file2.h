#pragma once
// A LoadFile2 producer, as a boot loader that ran before the stub installs one: a file of
// configured bytes behind the size query, with configurable answers for boot-loader faults, and a
// record of every call.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/efi/protocol/load-file2.h"
#include "test/fake-firmware/handles.h"

// The bytes of KIVAR_INITRD_MEDIA, end node included.
std::vector<uint8_t> fake_initrd_media_path();

struct fake_load_file2 {
  efi_load_file2_protocol proto{};  // first: the protocol pointer is the wrapper's address
  std::vector<uint8_t> contents;

  // Faults. The size query (no buffer, or too small a one) answers probe_status with
  // *buffer_size = reported_size (default: the size of contents). A read with room answers
  // read_status after copying; on success it claims delivered_size bytes (default: what it
  // copied, never more than the room).
  std::optional<size_t> reported_size;
  efi_status probe_status = EFI_BUFFER_TOO_SMALL;
  efi_status read_status = EFI_SUCCESS;
  std::optional<size_t> delivered_size;

  struct call {
    std::vector<uint8_t> file_path;  // the path handed over, up to and including its end node
    bool boot_policy;
    size_t buffer_size;  // *buffer_size on entry
    bool with_buffer;
  };
  std::vector<call> calls;

  fake_load_file2();
  fake_load_file2(const fake_load_file2&) = delete;
  fake_load_file2& operator=(const fake_load_file2&) = delete;

  // Installs the protocol and a copy of path as the device path on the handle `on`.
  void install(fake_handles& handles, efi_handle on, std::vector<uint8_t> path);
  // The same on a handle of its own in the handle database installed in fw, with path (the
  // initrd vendor-media path by default) as its device path.
  void install(fake_firmware& fw, std::vector<uint8_t> path = fake_initrd_media_path());
  // The handle it was installed on.
  efi_handle handle = nullptr;
};
