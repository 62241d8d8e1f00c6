#include "test/fake-firmware/security.h"

#include <cstring>

#include "platform/efi/protocol/load-file2.h"
#include "platform/efi/protocol/shim-image-loader.h"
#include "platform/efi/system-table.h"

namespace {

fake_security* active_security = nullptr;
fake_image_services* active_images = nullptr;
fake_shim* active_shim = nullptr;

efi_status EFIAPI original_file_authentication_state(const efi_security_arch_protocol* self,
                                                     uint32_t authentication_status,
                                                     const efi_device_path_protocol* file) {
  FAKE_PROTOCOL_CALL(fake_status);
  active_security->calls.push_back({false, self, authentication_status, file, nullptr, 0, false});
  return active_security->answer;
}

efi_status EFIAPI original_file_authentication(const efi_security2_arch_protocol* self,
                                               const efi_device_path_protocol* device_path, void* file_buffer,
                                               size_t file_size, bool boot_policy) {
  FAKE_PROTOCOL_CALL(fake_status);
  active_security->calls.push_back({true, self, 0, device_path, file_buffer, file_size, boot_policy});
  return active_security->answer;
}

// The firmware's own look-up: no call of the tables, so nothing counts.
template <typename T>
T* locate(const efi_guid& guid) {
  for (const auto& e : fake_firmware::active().handle_database().entries)
    if (efi_guid_equal(e.protocol, guid))
      return static_cast<T*>(e.interface);
  return nullptr;
}

fake_image_services::image* image_of(efi_handle handle) {
  for (auto& i : active_images->images)
    if (&i == handle && i.loaded_live)
      return &i;
  return nullptr;
}

// Bytes of a device path up to and including its end node.
size_t device_path_bytes(const void* path) {
  const auto* p = static_cast<const uint8_t*>(path);
  size_t at = 0;
  for (;;) {
    size_t length = static_cast<size_t>(p[at + 2] | (p[at + 3] << 8));
    if (p[at] == 0x7f && p[at + 1] == 0xff)
      return at + 4;
    if (length < 4)
      return 0;
    at += length;
  }
}

// Without a buffer, firmware reads the file itself; here only from a LoadFile2 handle whose
// device path is exactly the path asked for (as a boot manager offers addons).
bool read_through_load_file2(const efi_device_path_protocol* path, std::vector<uint8_t>* out) {
  size_t bytes = device_path_bytes(path);
  fake_handles& db = fake_firmware::active().handle_database();
  for (const auto& e : db.entries) {
    if (!efi_guid_equal(e.protocol, EFI_LOAD_FILE2_PROTOCOL_GUID))
      continue;
    const void* handle_path = db.find(e.handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (!handle_path || bytes == 0 || device_path_bytes(handle_path) != bytes ||
        std::memcmp(handle_path, path, bytes) != 0)
      continue;
    auto* load_file = static_cast<efi_load_file2_protocol*>(e.interface);
    auto end = const_cast<efi_device_path_protocol*>(
        reinterpret_cast<const efi_device_path_protocol*>(reinterpret_cast<const uint8_t*>(path) + bytes - 4));
    size_t size = 0;
    if (load_file->LoadFile(load_file, end, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
      return false;
    out->resize(size);
    return load_file->LoadFile(load_file, end, false, &size, out->data()) == EFI_SUCCESS;
  }
  return false;
}

// As firmware does: Security2 judges the path and the bytes, then Security the path; a refusal
// by either still leaves a loaded image behind, whose handle comes with the violation.
efi_status EFIAPI fake_load_image(bool boot_policy, efi_handle parent, efi_device_path_protocol* path, void* buffer,
                                  size_t size, efi_handle* out_image) {
  fake_image_services& services = *active_images;
  std::vector<uint8_t> read;
  if (out_image && !buffer && path && read_through_load_file2(path, &read)) {
    buffer = read.data();
    size = read.size();
  }
  if (!out_image || !buffer)
    return EFI_INVALID_PARAMETER;
  auto* security = locate<efi_security_arch_protocol>(EFI_SECURITY_ARCH_PROTOCOL_GUID);
  auto* security2 = locate<efi_security2_arch_protocol>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  services.loads.push_back({path, buffer, size, boot_policy, parent,
                            security ? security->FileAuthenticationState : nullptr,
                            security2 ? security2->FileAuthentication : nullptr});
  efi_status verdict = EFI_SUCCESS;
  if (security2 && security2->FileAuthentication &&
      security2->FileAuthentication(security2, path, buffer, size, boot_policy) != EFI_SUCCESS)
    verdict = EFI_SECURITY_VIOLATION;
  if (verdict == EFI_SUCCESS && security && security->FileAuthenticationState &&
      security->FileAuthenticationState(security, 0, path) != EFI_SUCCESS)
    verdict = EFI_SECURITY_VIOLATION;

  auto& image = services.images.emplace_back();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  image.source.assign(bytes, bytes + size);
  image.loaded = {
      .Revision = 0x1000,
      .ParentHandle = parent,
      .SystemTable = &fake_firmware::active().system_table,
      .DeviceHandle = nullptr,
      .FilePath = path,
      .Reserved = nullptr,
      .LoadOptionsSize = 0,
      .LoadOptions = nullptr,
      .ImageBase = image.source.data(),
      .ImageSize = size,
      .ImageCodeType = EfiLoaderCode,
      .ImageDataType = EfiLoaderData,
      .Unload = nullptr,
  };
  fake_firmware::active().handle_database().add(&image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image.loaded);
  *out_image = &image;
  return verdict;
}

efi_status EFIAPI fake_start_image(efi_handle handle, size_t*, char16_t**) {
  fake_image_services& services = *active_images;
  fake_image_services::image* image = image_of(handle);
  if (!image)
    return EFI_INVALID_PARAMETER;
  services.starts++;
  if (services.start)
    return services.start(handle, &image->loaded);
  return services.start_status;
}

efi_status EFIAPI fake_unload_image(efi_handle handle) {
  fake_image_services::image* image = image_of(handle);
  if (!image)
    return EFI_INVALID_PARAMETER;
  active_images->unloads++;
  image->loaded_live = false;
  fake_firmware::active().handle_database().uninstall(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  return EFI_SUCCESS;
}

efi_status SHIMAPI fake_shim_verify(const void* buffer, uint32_t size) {
  FAKE_PROTOCOL_CALL(fake_status);
  const auto* p = static_cast<const uint8_t*>(buffer);
  active_shim->verifies.push_back(
      {buffer, size, size <= 4096 ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>{}});
  return active_shim->verify_answer;
}

}  // namespace

fake_security::fake_security() {
  security.FileAuthenticationState = original_file_authentication_state;
  security2.FileAuthentication = original_file_authentication;
}

fake_security::~fake_security() {
  if (active_security == this)
    active_security = nullptr;
}

void fake_security::install(fake_firmware& fw, bool with_security, bool with_security2) {
  active_security = this;
  if (with_security)
    fw.handle_database().add(EFI_SECURITY_ARCH_PROTOCOL_GUID, &security);
  if (with_security2)
    fw.handle_database().add(EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security2);
}

efi_security_file_authentication_state fake_security::original() {
  return original_file_authentication_state;
}
efi_security2_file_authentication fake_security::original2() {
  return original_file_authentication;
}

fake_image_services::~fake_image_services() {
  if (active_images == this)
    active_images = nullptr;
}

void fake_image_services::install(fake_firmware& fw) {
  active_images = this;
  fw.boot_services.LoadImage = fake_load_image;
  fw.boot_services.StartImage = fake_start_image;
  fw.boot_services.UnloadImage = fake_unload_image;
}

size_t fake_image_services::live() const {
  size_t n = 0;
  for (const auto& i : images)
    n += i.loaded_live;
  return n;
}

fake_shim::fake_shim() {
  lock.Verify = fake_shim_verify;
}

fake_shim::~fake_shim() {
  if (active_shim == this)
    active_shim = nullptr;
}

void fake_shim::install(fake_firmware& fw, bool with_image_loader) {
  active_shim = this;
  fw.handle_database().add(SHIM_LOCK_PROTOCOL_GUID, &lock);
  if (with_image_loader)
    fw.handle_database().add(SHIM_IMAGE_LOADER_GUID, &image_loader);
}
