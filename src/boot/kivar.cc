// Kernel launch: which road the kernel image of ".kivar" takes, and the preparation the roads
// share. The stub's own PE loader is a concern of its own.

#include "src/boot/kivar.h"

#include "platform/efi/device-path.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/security-arch.h"
#include "platform/efi/protocol/shim-image-loader.h"
#include "platform/efi/protocol/shim-lock.h"
#include "src/boot/efi-log.h"
#include "src/boot/kivar-x86.h"
#include "src/boot/pe-loader.h"
#include "src/boot/secure-boot.h"
#include "src/boot/util.h"

namespace {

bool protocol_present(const efi_guid& guid) {
  void* interface = nullptr;
  return BS->LocateProtocol(&guid, nullptr, &interface) == EFI_SUCCESS && interface;
}

// Under Secure Boot, shim must judge the kernel: through its own image loader, or through the
// firmware's LoadImage with its lock protocol and the security protocols it can hook.
bool firmware_loader_needed() {
  if (!secure_boot_active())
    return false;
  if (protocol_present(SHIM_IMAGE_LOADER_GUID))
    return true;
  return protocol_present(SHIM_LOCK_PROTOCOL_GUID) && protocol_present(EFI_SECURITY_ARCH_PROTOCOL_GUID) &&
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

}  // namespace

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
    return log_error(EFI_UNSUPPORTED,
                     "Secure Boot with shim needs the kernel launch through the firmware loader, which is not "
                     "available yet: %m");
  return kivar_exec_own_loader(parent_image, parent_loaded_image, cmdline, kernel_bytes, initrd, device_path.get(),
                               info);
}
