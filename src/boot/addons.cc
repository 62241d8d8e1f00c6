#include "src/boot/addons.h"

#include <utility>

#include "platform/efi/protocol/load-file2.h"
#include "src/boot/device-path-util.h"
#include "src/boot/efi-file.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/measure.h"
#include "src/boot/pe.h"
#include "src/boot/secure-boot.h"
#include "src/boot/tofu.h"

addon_results::~addon_results() {
  named_addon_free_array(ucode_addons, n_ucode_addons);
  named_addon_free_array(initrd_addons, n_initrd_addons);
  named_addon_free_array(dt_addons, n_dt_addons);
}

namespace {

struct image_unload {
  void operator()(efi_handle image) const { BS->UnloadImage(image); }
};
using image_owner = unique_owner<efi_handle, image_unload>;

// Only the file-path node's 16-bit length bounds the path.
constexpr size_t FILE_PATH_BYTES_MAX = 0xfffb;

}  // namespace

efi_status make_file_device_path(efi_handle device, const char16_t* path,
                                 pool_ptr<efi_device_path_protocol>* out_path) {
  stub_assert(path);
  efi_device_path_protocol* device_path = nullptr;
  efi_status s = BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&device_path));
  if (s != EFI_SUCCESS)
    return s;
  if (!device_path)
    return EFI_NOT_FOUND;
  const efi_device_path_protocol* end = device_path_end_node(device_path);
  if (!end)
    return EFI_INVALID_PARAMETER;
  size_t path_bytes = (strlen16(path) + 1) * sizeof(char16_t);
  if (path_bytes > FILE_PATH_BYTES_MAX)
    return EFI_INVALID_PARAMETER;

  size_t prefix =
      static_cast<size_t>(reinterpret_cast<const uint8_t*>(end) - reinterpret_cast<const uint8_t*>(device_path));
  size_t node = sizeof(efi_device_path_protocol) + path_bytes;
  size_t total = prefix + node + sizeof(efi_device_path_protocol);
  auto* bytes = static_cast<uint8_t*>(xmalloc(total));
  memcpy_internal(bytes, device_path, prefix);
  bytes[prefix] = MEDIA_DEVICE_PATH;
  bytes[prefix + 1] = MEDIA_FILEPATH_DP;
  bytes[prefix + 2] = static_cast<uint8_t>(node & 0xff);
  bytes[prefix + 3] = static_cast<uint8_t>(node >> 8);
  memcpy_internal(bytes + prefix + 4, path, path_bytes);
  memcpy_internal(bytes + prefix + node, &EFI_END_DEVICE_PATH, sizeof(efi_device_path_protocol));
  out_path->reset(reinterpret_cast<efi_device_path_protocol*>(bytes));
  return EFI_SUCCESS;
}

static void collect_cmdline(addon_results* out, std::span<const uint8_t> data) {
  pool_ptr<char16_t> text{xstrn8_to_16(reinterpret_cast<const char*>(data.data()), data.size())};
  cmdline_sanitize(text.get());
  if (!out->cmdline_addons) {
    out->cmdline_addons = std::move(text);
    return;
  }
  const char16_t* old_text = out->cmdline_addons.get();
  out->cmdline_addons.reset(*old_text ? format_alloc("%ls %ls", old_text, text.get())
                                      : format_alloc("%ls", text.get()));
}

static void collect_sections(addon_results* out, std::span<const located_section, UKI_SECTION_COUNT> sections,
                             const uint8_t* base, size_t size, bool is_file_buffer, const char16_t* name) {
  auto data = [&](size_t index) { return addon_section_data(sections, base, size, is_file_buffer, index); };
  std::span<const uint8_t> cmdline = data(UKI_SECTION_CMDLINE);
  if (!cmdline.empty())
    collect_cmdline(out, cmdline);
  std::span<const uint8_t> dtb = data(UKI_SECTION_DTBAUTO);
  if (dtb.empty())
    dtb = data(UKI_SECTION_DTB);
  if (!dtb.empty())
    named_addon_append(&out->dt_addons, &out->n_dt_addons, name, dtb.data(), dtb.size());
  std::span<const uint8_t> initrd = data(UKI_SECTION_INITRD);
  if (!initrd.empty())
    named_addon_append(&out->initrd_addons, &out->n_initrd_addons, name, initrd.data(), initrd.size());
  std::span<const uint8_t> ucode = data(UKI_SECTION_UCODE);
  if (!ucode.empty())
    named_addon_append(&out->ucode_addons, &out->n_ucode_addons, name, ucode.data(), ucode.size());
}

// The road of a file the firmware refused: it is used only when trust on first use knows its
// hash. Every refusal is logged here and ends the road.
static void load_addon_unsigned(efi_file_protocol* root, const char16_t* path, const char16_t* name, tofu_context* tofu,
                                int* parameters_measured, const char* uname, addon_results* out) {
  pool_ptr<char> file;
  size_t size = 0;
  efi_status s = addon_file_read(root, path, &file, &size);
  if (s == EFI_BAD_BUFFER_SIZE)
    return;
  if (s != EFI_SUCCESS) {
    log_error(s, "Failed to read '%ls': %m", path);
    return;
  }
  std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(file.get()), size};
  bool has_signature = false;
  if (pe_buffer_has_signature(bytes, &has_signature) != EFI_SUCCESS) {
    log_error(EFI_LOAD_ERROR, "Unable to parse PE headers of %ls: %m", name);
    return;
  }
  if (has_signature) {
    log_error(EFI_SECURITY_VIOLATION,
              "Addon '%ls' carries a signature the firmware rejected, not trusting it on first use, ignoring.", name);
    return;
  }
  if (!tofu_check(tofu, file.get(), size, path))
    return;

  bool measured = false;
  s = tpm_log_tagged_event(PCR_KERNEL_PARAMETERS, file.get(), size, TAG_ID_UNSIGNED_ADDON, name, &measured);
  if (s != EFI_SUCCESS) {
    log_error(s, "Unable to extend PCR %i with addon '%ls': %m", static_cast<int>(PCR_KERNEL_PARAMETERS), name);
    return;
  }
  combine_measured_flag(parameters_measured, measured);

  located_section sections[UKI_SECTION_COUNT] = {};
  if (pe_buffer_locate_sections(bytes, sections) != EFI_SUCCESS) {
    log_error(EFI_LOAD_ERROR, "Unable to locate PE sections in %ls: %m", name);
    return;
  }
  if (!addon_is_usable(sections, bytes.data(), size, /*is_file_buffer=*/true, uname, name, LOG_ERR))
    return;
  collect_sections(out, sections, bytes.data(), size, /*is_file_buffer=*/true, name);
  tofu_accept(tofu, path);
}

efi_status load_addon(efi_handle stub_image, const efi_device_path_protocol* addon_path, const char16_t* name,
                      efi_file_protocol* root, const char16_t* path, tofu_context* tofu, int* parameters_measured,
                      const char* uname, addon_results* out) {
  stub_assert(stub_image);
  stub_assert(addon_path);
  stub_assert(name);
  stub_assert(out);

  efi_handle loaded = nullptr;
  efi_status s = EFI_SUCCESS;
  {
    pool_ptr<char> file;
    size_t size = 0;
    // A read failure leaves the reading to the firmware; a file above the bound is not loaded at all.
    if (load_file_from_simple_filesystem_bounded(addon_path, ADDON_FILE_MAX_SIZE, &file, &size) ==
        EFI_BAD_BUFFER_SIZE) {
      addon_log_too_large(path ? path : name);
      return EFI_SUCCESS;
    }
    const bool shim_hook = shim_lock_present() && !shim_image_loader_present();
    if (shim_hook && secure_boot_active())
      hook_security_protocols(shim_lock_validator, nullptr);
    s = BS->LoadImage(false, stub_image, const_cast<efi_device_path_protocol*>(addon_path), file.get(), file ? size : 0,
                      &loaded);
    if (shim_hook)
      unhook_security_protocols();
  }
  // A refusal may still come with a handle (a Secure Boot violation does): it goes on every path.
  image_owner image{loaded};

  if (s != EFI_SUCCESS) {
    if ((s == EFI_ACCESS_DENIED || s == EFI_SECURITY_VIOLATION) && root && path && tofu &&
        tofu->state != TOFU_STATE_NONE) {
      load_addon_unsigned(root, path, name, tofu, parameters_measured, uname, out);
      return EFI_SUCCESS;
    }
    log_error(s, "Failed to read '%ls', ignoring: %m", name);
    return EFI_SUCCESS;
  }

  efi_loaded_image_protocol* addon = nullptr;
  s = BS->HandleProtocol(image.get(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&addon));
  if (s != EFI_SUCCESS || !addon)
    return log_error(s != EFI_SUCCESS ? s : EFI_NOT_FOUND, "Failed to find protocol in %ls: %m", name);

  std::span<const uint8_t> memory{static_cast<const uint8_t*>(addon->ImageBase), static_cast<size_t>(addon->ImageSize)};
  located_section sections[UKI_SECTION_COUNT] = {};
  if (!addon->ImageBase || pe_memory_locate_sections(memory, sections) != EFI_SUCCESS) {
    log_error(EFI_LOAD_ERROR,
              "Unable to locate embedded .cmdline/.dtb/.dtbauto/.efifw/.initrd/.ucode sections in %ls, ignoring: %m",
              name);
    return EFI_SUCCESS;
  }
  if (!addon_is_usable(sections, memory.data(), memory.size(), /*is_file_buffer=*/false, uname, name, LOG_ERR))
    return EFI_SUCCESS;
  collect_sections(out, sections, memory.data(), memory.size(), /*is_file_buffer=*/false, name);
  return EFI_SUCCESS;
}

efi_status load_addons(efi_handle stub_image, efi_loaded_image_protocol* loaded_image, const char16_t* directory,
                       tofu_context* tofu, int* parameters_measured, const char* uname, addon_results* out) {
  stub_assert(stub_image);
  stub_assert(loaded_image);
  if (!loaded_image->DeviceHandle)
    return EFI_SUCCESS;

  file_owner root;
  efi_status s = open_volume_root(loaded_image->DeviceHandle, &root);
  if (s == EFI_UNSUPPORTED)
    return EFI_SUCCESS;
  if (s != EFI_SUCCESS)
    return log_error(s, "Unable to open root directory: %m");

  addon_name_list list;
  s = load_addons_from_dir(root.get(), directory, &list);
  if (s != EFI_SUCCESS || list.count == 0)
    return s;
  sort_pointer_array(reinterpret_cast<void**>(list.names), list.count, addon_filename_compare);

  for (size_t i = 0; i < list.count; i++) {
    pool_ptr<char16_t> path{format_alloc("%ls\\%ls", directory, list.names[i])};
    pool_ptr<efi_device_path_protocol> addon_path;
    s = make_file_device_path(loaded_image->DeviceHandle, path.get(), &addon_path);
    if (s != EFI_SUCCESS)
      return log_error(s, "Error making device path for %ls: %m", path.get());
    s = load_addon(stub_image, addon_path.get(), list.names[i], root.get(), path.get(), tofu, parameters_measured,
                   uname, out);
    if (s != EFI_SUCCESS)
      return s;
  }
  return EFI_SUCCESS;
}

efi_status load_entry_addons(efi_handle stub_image, const char* uname, int* parameters_measured, addon_results* out) {
  efi_handle* raw_handles = nullptr;
  size_t n_handles = 0;
  efi_status s = BS->LocateHandleBuffer(ByProtocol, &EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr, &n_handles, &raw_handles);
  pool_ptr<efi_handle> handles{raw_handles};
  if (s == EFI_NOT_FOUND)
    return EFI_SUCCESS;
  if (s != EFI_SUCCESS)
    return log_error(s, "Failed to find addons passed by the boot loader: %m");

  pool_ptr<const efi_device_path_protocol*> paths{xnew_array<const efi_device_path_protocol*>(n_handles + 1)};
  size_t n_paths = 0;
  for (size_t i = 0; i < n_handles; i++) {
    efi_device_path_protocol* dp = nullptr;
    if (BS->HandleProtocol(handles.get()[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&dp)) !=
            EFI_SUCCESS ||
        !dp)
      continue;
    if (addon_media_filename(dp))
      paths.get()[n_paths++] = dp;
  }
  handles.reset();
  sort_pointer_array(reinterpret_cast<void**>(const_cast<efi_device_path_protocol**>(paths.get())), n_paths,
                     addon_media_compare);

  size_t kept = 0;
  for (size_t i = 0; i < n_paths; i++) {
    const char16_t* name = addon_media_filename(paths.get()[i]);
    if (kept > 0 && compare_str16(name, addon_media_filename(paths.get()[kept - 1])) == 0) {
      log_debug(EFI_SUCCESS, "Ignoring duplicate addon %ls.", name);
      continue;
    }
    paths.get()[kept++] = paths.get()[i];
  }

  for (size_t i = 0; i < kept; i++) {
    const efi_device_path_protocol* dp = paths.get()[i];
    s = load_addon(stub_image, dp, addon_media_filename(dp), nullptr, nullptr, nullptr, parameters_measured, uname,
                   out);
    if (s != EFI_SUCCESS)
      return s;
  }
  return EFI_SUCCESS;
}

void load_all_addons(efi_handle stub_image, efi_loaded_image_protocol* loaded_image, const char* uname,
                     tofu_context* tofu, int* parameters_measured, addon_results* out) {
  stub_assert(loaded_image);
  efi_status s = load_addons(stub_image, loaded_image, ADDONS_GLOBAL_DIRECTORY, tofu, parameters_measured, uname, out);
  if (s != EFI_SUCCESS)
    log_error(s, "Error loading global addons, ignoring: %m");

  pool_ptr<char16_t> dir = image_extra_directory(loaded_image->FilePath);
  if (dir) {
    s = load_addons(stub_image, loaded_image, dir.get(), tofu, parameters_measured, uname, out);
    if (s != EFI_SUCCESS)
      log_error(s, "Error loading UKI-specific addons, ignoring: %m");
  }

  s = load_entry_addons(stub_image, uname, parameters_measured, out);
  if (s != EFI_SUCCESS)
    log_error(s, "Error loading entry-specific addons, ignoring: %m");
}

static bool measure_and_append(initrd_part_list* all_initrds, const named_addon& addon, uint32_t tag, const char* what,
                               int* parameters_measured) {
  bool measured = false;
  efi_status s = tpm_log_tagged_event(PCR_KERNEL_PARAMETERS, addon.blob.iov_base, addon.blob.iov_len, tag,
                                      addon.filename, &measured);
  if (s != EFI_SUCCESS) {
    log_error(s, "Unable to extend PCR %i with %s addon '%ls': %m", static_cast<int>(PCR_KERNEL_PARAMETERS), what,
              addon.filename);
    return false;
  }
  combine_measured_flag(parameters_measured, measured);
  initrd_part_list_append(all_initrds, addon.blob);
  return true;
}

void measure_and_append_ucode_addons(initrd_part_list* all_initrds, const addon_results* addons,
                                     int* parameters_measured) {
  stub_assert(addons);
  for (size_t i = addons->n_ucode_addons; i > 0; i--)
    if (!measure_and_append(all_initrds, addons->ucode_addons[i - 1], TAG_ID_UCODE_ADDON, "UCODE", parameters_measured))
      return;
}

void measure_and_append_initrd_addons(initrd_part_list* all_initrds, const addon_results* addons,
                                      int* parameters_measured) {
  stub_assert(addons);
  for (size_t i = 0; i < addons->n_initrd_addons; i++)
    if (!measure_and_append(all_initrds, addons->initrd_addons[i], TAG_ID_INITRD_ADDON, "INITRD", parameters_measured))
      return;
}
