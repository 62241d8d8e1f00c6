// The Secure Boot state, shim's protocols and the security override.

#include "src/boot/secure-boot.h"

#include "platform/efi/protocol/shim-image-loader.h"
#include "platform/efi/protocol/shim-lock.h"
#include "platform/efi/runtime-services.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/efi-file.h"
#include "src/boot/efi-log.h"
#include "src/boot/util.h"

security_override security_override_state{};

namespace {

template <typename T>
T* locate(const efi_guid& guid) {
  void* interface = nullptr;
  if (BS->LocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS)
    return nullptr;
  return static_cast<T*>(interface);
}

}  // namespace

bool secure_boot_active() {
  pool_ptr<uint8_t> value;
  size_t size = 0;
  efi_status s = efivar_read_raw(&EFI_GLOBAL_VARIABLE, u"SecureBoot", nullptr, &value, &size);
  return s == EFI_SUCCESS && size >= 1 && value.get()[0] != 0;
}

bool shim_lock_present() {
  return locate<shim_lock_protocol>(SHIM_LOCK_PROTOCOL_GUID) != nullptr;
}

bool shim_image_loader_present() {
  return locate<void>(SHIM_IMAGE_LOADER_GUID) != nullptr;
}

void hook_security_protocols(security_validator validator, const void* context) {
  security_override& o = security_override_state;
  o = {.security = nullptr,
       .security2 = nullptr,
       .original_hook = nullptr,
       .original_hook2 = nullptr,
       .validator = validator,
       .validator_context = context};
  // A slot without a function stays so: our hook would have nothing to fall back on.
  if (auto* security = locate<efi_security_arch_protocol>(EFI_SECURITY_ARCH_PROTOCOL_GUID);
      security && security->FileAuthenticationState) {
    o.security = security;
    o.original_hook = security->FileAuthenticationState;
    security->FileAuthenticationState = security_hook;
  }
  if (auto* security2 = locate<efi_security2_arch_protocol>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
      security2 && security2->FileAuthentication) {
    o.security2 = security2;
    o.original_hook2 = security2->FileAuthentication;
    security2->FileAuthentication = security2_hook;
  }
}

void unhook_security_protocols() {
  const security_override& o = security_override_state;
  if (o.original_hook)
    o.security->FileAuthenticationState = o.original_hook;
  if (o.original_hook2)
    o.security2->FileAuthentication = o.original_hook2;
}

efi_status EFIAPI security_hook(const efi_security_arch_protocol*, uint32_t authentication_status,
                                const efi_device_path_protocol* file) {
  const security_override& o = security_override_state;
  stub_assert_text(o.validator, "security_override.validator");
  stub_assert_text(o.security, "security_override.security");
  stub_assert_text(o.original_hook, "security_override.original_hook");
  if (o.validator(o.validator_context, file, nullptr, 0))
    return EFI_SUCCESS;
  return o.original_hook(o.security, authentication_status, file);
}

efi_status EFIAPI security2_hook(const efi_security2_arch_protocol*, const efi_device_path_protocol* device_path,
                                 void* file_buffer, size_t file_size, bool boot_policy) {
  const security_override& o = security_override_state;
  stub_assert_text(o.validator, "security_override.validator");
  stub_assert_text(o.security2, "security_override.security2");
  stub_assert_text(o.original_hook2, "security_override.original_hook2");
  if (o.validator(o.validator_context, device_path, file_buffer, file_size))
    return EFI_SUCCESS;
  return o.original_hook2(o.security2, device_path, file_buffer, file_size, boot_policy);
}

bool shim_lock_validator(const void*, const efi_device_path_protocol* device_path, const void* file_buffer,
                         size_t file_size) {
  pool_ptr<char> read;
  if (!file_buffer) {
    if (!device_path)
      return false;
    size_t read_size = 0;
    if (load_file_from_simple_filesystem(device_path, &read, &read_size) != EFI_SUCCESS)
      return false;
    file_buffer = read.get();
    file_size = read_size;
  }
  auto* shim_lock = locate<shim_lock_protocol>(SHIM_LOCK_PROTOCOL_GUID);
  if (!shim_lock || !shim_lock->Verify)
    return false;
  // Verify takes a 32-bit size: a cut-down size would have it judge only a prefix.
  if (file_size > UINT32_MAX)
    return false;
  return shim_lock->Verify(file_buffer, static_cast<uint32_t>(file_size)) == EFI_SUCCESS;
}
