/*
 * Serves a byte buffer through LoadFile2 calls. Construction publishes the protocol on a new
 * handle and gives that handle a device path; load_file then finds its object through the wrapper,
 * logs the call and answers either a size query or a load.
 */
#include "test/fake-firmware/kernel-load-file2.h"

#include <cstring>

#include "platform/efi/initrd-media.h"

std::vector<uint8_t> kivar_initrd_media_bytes() {
  const auto* p = reinterpret_cast<const uint8_t*>(&KIVAR_INITRD_MEDIA);
  return std::vector<uint8_t>(p, p + sizeof(KIVAR_INITRD_MEDIA));
}

fake_kernel_load_file2::fake_kernel_load_file2(fake_kernel_handles& handles, std::vector<uint8_t> bytes)
    : fake_kernel_load_file2(handles, std::move(bytes), kivar_initrd_media_bytes()) {}

fake_kernel_load_file2::fake_kernel_load_file2(fake_kernel_handles& handles, std::vector<uint8_t> bytes,
                                               const std::vector<uint8_t>& path)
    : data(std::move(bytes)) {
  wrapper_.proto.LoadFile = load_file;
  // The callback gets back to this object through the pointer, so the object must stay at one
  // address while the protocol is in use.
  wrapper_.fake = this;
  handle = handles.add(EFI_LOAD_FILE2_PROTOCOL_GUID, &wrapper_.proto);
  handles.set_device_path(handle, path);
}

efi_status EFIAPI fake_kernel_load_file2::load_file(efi_load_file2_protocol* self, efi_device_path_protocol* file_path,
                                                    bool boot_policy, size_t* buffer_size, void* buffer) {
  FAKE_PROTOCOL_CALL(fake_status);
  fake_kernel_load_file2& f = *reinterpret_cast<wrapper*>(self)->fake;
  if (!buffer_size)
    return EFI_INVALID_PARAMETER;
  call c{*buffer_size, buffer != nullptr, boot_policy, {}};
  if (file_path) {
    const auto* p = reinterpret_cast<const uint8_t*>(file_path);
    // Little-endian node length, header included: bytes 0x14, 0x00 give 20.
    size_t length = static_cast<size_t>(p[2] | p[3] << 8);
    c.remaining_path.assign(p, p + length);
  }
  f.calls.push_back(c);
  // With empty data, a non-null buffer of size 0 already counts as room, since 0 < 0 is false.
  if (!buffer || *buffer_size < f.data.size()) {
    // Other probe answers leave the caller's size untouched.
    if (f.probe_status == EFI_BUFFER_TOO_SMALL)
      *buffer_size = f.data.size();
    return f.probe_status;
  }
  if (f.load_status != EFI_SUCCESS)
    return f.load_status;
  std::memcpy(buffer, f.data.data(), f.data.size());
  *buffer_size = f.report_size_override ? f.reported_size : f.data.size();
  return EFI_SUCCESS;
}
