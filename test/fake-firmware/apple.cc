/*
 * Offers the two Apple protocols with scripted answers and a record of what was called. The
 * properties reader recovers its object from the protocol pointer, but the set-OS functions
 * receive only a string, so they go through a file-local pointer to the most recently constructed
 * instance. That instance must be alive whenever they are called.
 */
#include "test/fake-firmware/apple.h"

#include <cstring>

namespace {

fake_apple_set_os* active_set_os = nullptr;

efi_status EFIAPI fake_get_all(apple_properties_protocol* self, void* buffer, uint32_t* inout_size) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto* p = reinterpret_cast<fake_apple_properties*>(self);
  p->calls++;
  if (!inout_size)
    return EFI_INVALID_PARAMETER;
  if (buffer && p->growing_reads != 0) {
    p->growing_reads--;
    p->blob.resize(p->blob.size() + p->growth, 0xee);
  }
  // The caller's capacity is saved before the needed size overwrites it. With a 10-byte blob,
  // growth 4 and room for 10, the read reports 14 and EFI_BUFFER_TOO_SMALL.
  uint32_t room = *inout_size;
  *inout_size = static_cast<uint32_t>(p->blob.size());
  if (!buffer || room < p->blob.size())
    return EFI_BUFFER_TOO_SMALL;
  std::memcpy(buffer, p->blob.data(), p->blob.size());
  return p->read_status;
}

efi_status EFIAPI fake_set_os_version(const char* version) {
  FAKE_PROTOCOL_CALL(fake_status);
  active_set_os->calls.push_back(std::string("version:") + version);
  return active_set_os->version_status;
}

efi_status EFIAPI fake_set_os_vendor(const char* vendor) {
  FAKE_PROTOCOL_CALL(fake_status);
  active_set_os->calls.push_back(std::string("vendor:") + vendor);
  return active_set_os->vendor_status;
}

}  // namespace

fake_apple_properties::fake_apple_properties() {
  static_assert(offsetof(fake_apple_properties, proto) == 0);
  proto.version = APPLE_PROPERTIES_VERSION;
  proto.get_all = fake_get_all;
}

fake_apple_set_os::fake_apple_set_os(uint64_t version) {
  static_assert(offsetof(fake_apple_set_os, proto) == 0);
  proto.version = version;
  proto.set_os_version = fake_set_os_version;
  proto.set_os_vendor = fake_set_os_vendor;
  active_set_os = this;
}

fake_apple_set_os::~fake_apple_set_os() {
  // An older instance going away must not unhook a newer one.
  if (active_set_os == this)
    active_set_os = nullptr;
}
