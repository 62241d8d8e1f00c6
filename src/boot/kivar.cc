// Kernel launch: which road the kernel image of ".kivar" takes, and the preparation the roads
// share. The stub's own PE loader is a concern of its own.

#include "src/boot/kivar.h"

#include "platform/efi/device-path.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/security-arch.h"
#include "platform/efi/system-table.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/initrd.h"
#include "src/boot/kivar-x86.h"
#include "src/boot/pe-loader.h"
#include "src/boot/secure-boot.h"
#include "src/boot/util.h"

namespace {

using efi_image_entry_point = efi_status(EFIAPI*)(efi_handle image_handle, efi_system_table* system_table);

bool protocol_present(const efi_guid& guid) {
  void* interface = nullptr;
  return BS->LocateProtocol(&guid, nullptr, &interface) == EFI_SUCCESS && interface;
}

// Under Secure Boot, shim must judge the kernel: through its own image loader, or through the
// firmware's LoadImage with its lock protocol and the security protocols it can hook.
bool firmware_loader_needed() {
  if (!secure_boot_active())
    return false;
  if (shim_image_loader_present())
    return true;
  return shim_lock_present() && protocol_present(EFI_SECURITY_ARCH_PROTOCOL_GUID) &&
         protocol_present(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
}

// 28 bytes: the memory-mapped node naming the kernel buffer, then the end node.
pool_ptr<efi_device_path_protocol> kernel_device_path_new(iovec kernel) {
  auto* path = static_cast<uint8_t*>(xmalloc(sizeof(efi_memory_mapped_device_path) + sizeof(efi_device_path_protocol)));
  const auto start = reinterpret_cast<uintptr_t>(kernel.iov_base);
  const efi_memory_mapped_device_path node = {
      .Header = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, {sizeof(efi_memory_mapped_device_path), 0}},
      .MemoryType = EfiLoaderData,
      .StartingAddress = start,
      .EndingAddress = start + kernel.iov_len - 1,
  };
  memcpy_internal(path, &node, sizeof(node));
  memcpy_internal(path + sizeof(node), &EFI_END_DEVICE_PATH, sizeof(EFI_END_DEVICE_PATH));
  return pool_ptr<efi_device_path_protocol>{reinterpret_cast<efi_device_path_protocol*>(path)};
}

// A handle LoadImage gave: unloaded on every road out, also when it came with an error.
struct image_unload {
  void operator()(efi_handle image) const { BS->UnloadImage(image); }
};
using image_owner = unique_owner<efi_handle, image_unload>;

efi_status load_error_for_unsupported(efi_status s) {
  return s == EFI_UNSUPPORTED ? EFI_LOAD_ERROR : s;
}

}  // namespace

bool validate_payload(const void* context, const efi_device_path_protocol* device_path, const void* file_buffer,
                      size_t file_size) {
  stub_assert(context);
  const auto* payload = static_cast<const shim_image_loader_context*>(context);
  // The very path handed to LoadImage, not one that merely reads the same.
  if (device_path != payload->device_path)
    return false;
  if (!file_buffer)
    return true;
  return file_buffer == payload->addr && file_size == payload->len;
}

efi_status load_via_boot_services(efi_handle parent, uint32_t compat_entry_point, efi_device_path_protocol* device_path,
                                  const char16_t* cmdline, iovec kernel, iovec initrd) {
  uint32_t load_options_size = 0;
  if (cmdline) {
    const size_t units = strlen16(cmdline);
    // LoadOptionsSize is 32-bit: 2 x (units + 1) must fit.
    if (units >= UINT32_MAX / sizeof(char16_t))
      return log_error(EFI_INVALID_PARAMETER, "Kernel command line of %zu units is too long: %m", units);
    load_options_size = static_cast<uint32_t>((units + 1) * sizeof(char16_t));
  }

  const bool image_loader = shim_image_loader_present();
  const shim_image_loader_context context = {kernel.iov_base, kernel.iov_len, device_path};
  if (!image_loader && secure_boot_active())
    hook_security_protocols(validate_payload, &context);
  efi_handle loaded = nullptr;
  efi_status s = BS->LoadImage(false, parent, device_path, kernel.iov_base, kernel.iov_len, &loaded);
  if (!image_loader)
    unhook_security_protocols();
  // A refusal may still come with a handle (a Secure Boot violation does): it is unloaded too.
  image_owner kernel_image{loaded};
  if (s != EFI_SUCCESS) {
    log_error(s, "Error loading inner kernel with shim: %m");
    return load_error_for_unsupported(s);
  }

  efi_loaded_image_protocol* kernel_loaded_image = nullptr;
  s = BS->HandleProtocol(kernel_image.get(), &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                         reinterpret_cast<void**>(&kernel_loaded_image));
  if (s != EFI_SUCCESS) {
    log_error(s, "Error getting kernel image from protocol from shim: %m");
    return load_error_for_unsupported(s);
  }
  if (cmdline) {
    kernel_loaded_image->LoadOptions = const_cast<char16_t*>(cmdline);
    kernel_loaded_image->LoadOptionsSize = load_options_size;
  }

  efi_handle initrd_handle = nullptr;
  if (iovec_is_set(initrd)) {
    s = initrd_register(initrd, &initrd_handle);
    if (s != EFI_SUCCESS) {
      log_error(s, "Error registering initrd: %m");
      initrd_unregister(initrd_handle);
      return s;
    }
  }

  message_pause();
  s = BS->StartImage(kernel_image.get(), nullptr, nullptr);
  if (s == EFI_UNSUPPORTED && compat_entry_point != 0) {
    const auto entry = reinterpret_cast<efi_image_entry_point>(static_cast<uint8_t*>(kernel_loaded_image->ImageBase) +
                                                               compat_entry_point);
    s = entry(kernel_image.get(), ST);
  }
  // A kernel that boots never comes back: whatever it says, nothing was started.
  if (!efi_status_is_error(s))
    s = EFI_LOAD_ERROR;
  log_error(s, "Error starting kernel image with shim: %m");
  initrd_unregister(initrd_handle);
  return s;
}

efi_status kivar_exec(efi_handle parent_image, const char16_t* cmdline, iovec kernel, iovec initrd) {
  stub_assert_text(parent_image, "parent_image");
  stub_assert(iovec_is_set(kernel));
  stub_assert(iovec_is_valid(initrd));
  const std::span<const uint8_t> kernel_bytes{static_cast<const uint8_t*>(kernel.iov_base), kernel.iov_len};

  kernel_pe_info info{};
  efi_status s = pe_kernel_info(kernel_bytes, &info);
  if (s == EFI_UNSUPPORTED)
    return kivar_exec_efi_handover(parent_image, cmdline, kernel, initrd);
  if (s != EFI_SUCCESS)
    return log_error(EFI_LOAD_ERROR, "Bad kernel image: %m");

  efi_loaded_image_protocol* parent_loaded_image = nullptr;
  s = BS->HandleProtocol(parent_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&parent_loaded_image));
  if (s != EFI_SUCCESS)
    return log_error(s, "Cannot get parent loaded image: %m");

  pool_ptr<efi_device_path_protocol> device_path = kernel_device_path_new(kernel);
  if (firmware_loader_needed())
    return load_via_boot_services(parent_image, info.compat_entry_point, device_path.get(), cmdline, kernel, initrd);
  return kivar_exec_own_loader(parent_image, parent_loaded_image, cmdline, kernel_bytes, initrd, device_path.get(),
                               info);
}
