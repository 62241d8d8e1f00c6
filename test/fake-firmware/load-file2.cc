/*
 * Answers LoadFile2 calls from a configured byte buffer and can be told to misreport sizes or
 * fail. The install methods publish the protocol and a device path on a handle. The callback casts
 * the protocol pointer back to the fake, logs the call, then takes either the size-query or the
 * read path.
 */
#include "test/fake-firmware/load-file2.h"

#include <algorithm>
#include <cstring>

#include "platform/efi/initrd-media.h"

namespace {

std::vector<uint8_t> path_bytes(const efi_device_path_protocol* path) {
  std::vector<uint8_t> out;
  auto p = reinterpret_cast<const uint8_t*>(path);
  // Bounded: a test path is short, and a broken one must not run away.
  for (size_t offset = 0; offset < 4096;) {
    size_t length = size_t{p[offset + 2]} | size_t{p[offset + 3]} << 8;
    // Also catches a zero length, which would keep offset from moving.
    if (length < sizeof(efi_device_path_protocol))
      break;
    out.insert(out.end(), p + offset, p + offset + length);
    if (p[offset] == END_DEVICE_PATH_TYPE && p[offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      break;
    offset += length;
  }
  return out;
}

efi_status EFIAPI fake_load_file(efi_load_file2_protocol* self, efi_device_path_protocol* file_path, bool boot_policy,
                                 size_t* buffer_size, void* buffer) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* f = reinterpret_cast<fake_load_file2*>(self);
  f->calls.push_back({file_path ? path_bytes(file_path) : std::vector<uint8_t>{}, boot_policy,
                      buffer_size ? *buffer_size : 0, buffer != nullptr});
  if (!buffer_size)
    return EFI_INVALID_PARAMETER;
  // A reported_size shifts the threshold too: with 60 bytes of contents and 100 reported, a
  // 60-byte buffer still counts as a size query, and a 100-byte one receives 60 bytes.
  const size_t size = f->reported_size.value_or(f->contents.size());
  if (!buffer || *buffer_size < size) {
    *buffer_size = size;
    return f->probe_status;
  }
  const size_t copied = std::min(*buffer_size, f->contents.size());
  std::memcpy(buffer, f->contents.data(), copied);
  // A failing read leaves the buffer filled but the caller's size as it was passed in.
  if (f->read_status != EFI_SUCCESS)
    return f->read_status;
  *buffer_size = f->delivered_size.value_or(copied);
  return EFI_SUCCESS;
}

}  // namespace

fake_load_file2::fake_load_file2() {
  static_assert(offsetof(fake_load_file2, proto) == 0);
  proto.LoadFile = fake_load_file;
}

void fake_load_file2::install(fake_handles& handles, efi_handle on, std::vector<uint8_t> path) {
  handles.add_device_path(on, std::move(path));
  handles.add(on, EFI_LOAD_FILE2_PROTOCOL_GUID, &proto);
  handle = on;
}

void fake_load_file2::install(fake_firmware& fw, std::vector<uint8_t> path) {
  // The object's own address doubles as the handle value, which keeps it distinct from that of
  // other live fakes.
  install(fw.handle_database(), this, std::move(path));
}

std::vector<uint8_t> fake_initrd_media_path() {
  auto p = reinterpret_cast<const uint8_t*>(&KIVAR_INITRD_MEDIA);
  return {p, p + sizeof(KIVAR_INITRD_MEDIA)};
}
