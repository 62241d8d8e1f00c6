// Initrd assembly from its slots, the join into one buffer, and the LoadFile2 registration on
// KIVAR_INITRD_MEDIA through which the kernel's EFI entry reads it.

#include "src/boot/initrd.h"

#include <cstddef>
#include <utility>

#include "platform/arith.h"
#include "platform/efi/protocol/loaded-image.h"
#include "src/boot/cpio.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/measure.h"

namespace {

// A firmware that keeps offering the path after each detach is not chased forever.
constexpr unsigned INITRD_DETACH_ATTEMPTS_MAX = 16;
// The highest address of the joined initrd when the firmware can place it below 4 GiB.
constexpr efi_physical_address INITRD_JOIN_MAX_ADDRESS = 0xffffffff;

static_assert(offsetof(initrd_loader, load_file) == 0);

// The firmware takes the path by reference and never writes through it; the tables just lack
// the const.
efi_device_path_protocol* initrd_media_path() {
  return const_cast<efi_device_path_protocol*>(&KIVAR_INITRD_MEDIA.vendor.Header);
}

// Finds the handle registered on exactly KIVAR_INITRD_MEDIA. LocateDevicePath answers with the
// longest prefix, so a handle whose path is only a shorter prefix of ours (an unrelated LoadFile2
// producer) also matches; that is reported as EFI_NOT_FOUND, so it is neither read as an initrd
// nor taken apart. *out_rest is the end node of our path.
efi_status initrd_media_locate(efi_handle* out_handle, efi_device_path_protocol** out_rest) {
  efi_device_path_protocol* rest = initrd_media_path();
  efi_handle handle = nullptr;
  efi_status s = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &handle);
  if (s != EFI_SUCCESS)
    return s;
  if (!handle || rest != &KIVAR_INITRD_MEDIA.end)
    return EFI_NOT_FOUND;
  *out_handle = handle;
  *out_rest = rest;
  return EFI_SUCCESS;
}

// The sum of the parts' lengths, each rounded up to 4; false when it does not fit.
bool initrd_padded_total(const iovec* initrds, size_t n_initrds, size_t* out_total) {
  size_t total = 0;
  for (size_t i = 0; i < n_initrds; i++) {
    stub_assert(iovec_is_valid(initrds[i]));
    size_t padded = 0;
    if (!round_up_4(initrds[i].iov_len, &padded) || !add_safe(total, padded, &total))
      return false;
  }
  *out_total = total;
  return true;
}

// Pages for n_pages of joined initrd. Boot protocols that carry the initrd address in 32 bits
// need it low; elsewhere is still better than no initrd. A refusal there is fatal unless
// may_fail (something can still be left out).
efi_status initrd_allocate_join(size_t n_pages, bool may_fail, page_range* out_pages) {
  efi_physical_address addr = INITRD_JOIN_MAX_ADDRESS;
  if (BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, n_pages, &addr) == EFI_SUCCESS) {
    *out_pages = {addr, n_pages};
    return EFI_SUCCESS;
  }
  if (!may_fail) {
    *out_pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, n_pages, 0);
    return EFI_SUCCESS;
  }
  addr = 0;
  efi_status s = BS->AllocatePages(AllocateAnyPages, EfiLoaderData, n_pages, &addr);
  if (s != EFI_SUCCESS)
    return s;
  *out_pages = {addr, n_pages};
  return EFI_SUCCESS;
}

// Copies the parts into the pages, each padded with zeros to a multiple of 4 bytes.
void initrd_copy_parts(const iovec* initrds, size_t n_initrds, page_range pages, size_t total) {
  auto* p = reinterpret_cast<uint8_t*>(pages.addr);
  for (size_t i = 0; i < n_initrds; i++) {
    const size_t length = initrds[i].iov_len;
    if (iovec_is_set(initrds[i]))
      memcpy_internal(p, initrds[i].iov_base, length);
    p += length;
    // Each part starts at a multiple of 4, as the kernel's cpio reader expects.
    const size_t padding = ((length + 3) & ~size_t{3}) - length;
    memset_internal(p, 0, padding);
    p += padding;
  }
  stub_assert_text(reinterpret_cast<uint8_t*>(pages.addr + total) == p,
                   "PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p");
}

// Slots 3 to 8, the sidecar archives, in the order of CPIO_SIDECARS.
constexpr size_t N_SIDECARS = sizeof(CPIO_SIDECARS) / sizeof(CPIO_SIDECARS[0]);
static_assert(N_SIDECARS == INITRD_SLOT_GLOBAL_CONFEXT - INITRD_SLOT_CREDENTIALS + 1);

// The measured flag each sidecar archive folds into: credentials into the parameters, system
// extensions into their own, configuration extensions into theirs.
struct sidecar_flags {
  int* flags[N_SIDECARS];
  sidecar_flags(int* parameters_measured, int* sysext_measured, int* confext_measured)
      : flags{parameters_measured, parameters_measured, sysext_measured,
              sysext_measured,     confext_measured,    confext_measured} {
    stub_assert(parameters_measured && sysext_measured && confext_measured);
  }
};

// Takes a slot's archive out of the parts and wipes and frees it.
void initrd_drop_slot(initrd_part_list* all_initrds, iovec* slot) {
  for (size_t i = 0; i < all_initrds->count; i++) {
    if (all_initrds->parts.get()[i].iov_base != slot->iov_base)
      continue;
    for (size_t j = i + 1; j < all_initrds->count; j++)
      all_initrds->parts.get()[j - 1] = all_initrds->parts.get()[j];
    all_initrds->count--;
    break;
  }
  // Wiped: a slot buffer may hold credentials.
  secret_free{slot->iov_len}(slot->iov_base);
  *slot = {};
}

// The index into CPIO_SIDECARS of the largest archive present, or N_SIDECARS without one.
size_t largest_sidecar(initrd_slot_array initrd_slots) {
  size_t largest = N_SIDECARS;
  for (size_t i = 0; i < N_SIDECARS; i++) {
    const iovec& slot = initrd_slots[INITRD_SLOT_CREDENTIALS + i];
    if (iovec_is_set(slot) &&
        (largest == N_SIDECARS || slot.iov_len > initrd_slots[INITRD_SLOT_CREDENTIALS + largest].iov_len))
      largest = i;
  }
  return largest;
}

// Measures the sidecar archives that are handed over, each as one EV_IPL event into its
// target's PCR, and folds the results into their flags. An archive whose measurement fails is
// left out, and its flag is left alone.
void initrd_measure_sidecars(initrd_part_list* all_initrds, initrd_slot_array initrd_slots,
                             const sidecar_flags& flags) {
  for (size_t i = 0; i < N_SIDECARS; i++) {
    iovec* slot = &initrd_slots[INITRD_SLOT_CREDENTIALS + i];
    if (!iovec_is_set(*slot))
      continue;
    const cpio_sidecar& row = CPIO_SIDECARS[i];
    bool measured = false;
    efi_status s = tpm_log_ipl_event(row.target->tpm_pcr, slot->iov_base, slot->iov_len, row.description, &measured);
    if (s != EFI_SUCCESS) {
      log_error(s, "Unable to add cpio TPM measurement for PCR %u (%ls): %m", row.target->tpm_pcr, row.description);
      initrd_drop_slot(all_initrds, slot);
      continue;
    }
    combine_measured_flag(flags.flags[i], measured);
  }
}

}  // namespace

// Detaches every registration a boot loader made on the path, so that after ours is installed
// a lookup finds only ours.
efi_status initrd_detach_previous() {
  for (unsigned attempt = 0; attempt < INITRD_DETACH_ATTEMPTS_MAX; attempt++) {
    efi_handle old_handle = nullptr;
    efi_device_path_protocol* rest = nullptr;
    efi_status s = initrd_media_locate(&old_handle, &rest);
    if (s == EFI_NOT_FOUND)
      return EFI_SUCCESS;
    if (s != EFI_SUCCESS)
      return log_debug(s, "Failed to locate KIVAR_INITRD_MEDIA device: %m");

    efi_device_path_protocol* old_path = nullptr;
    s = BS->HandleProtocol(old_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&old_path));
    if (s != EFI_SUCCESS)
      return log_debug(s, "Failed to acquire DevicePath protocol on KIVAR_INITRD_MEDIA device: %m");

    // Only the path goes: the other owner's LoadFile2 stays on its handle, unreachable by path.
    s = BS->UninstallMultipleProtocolInterfaces(old_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, old_path, nullptr);
    if (s != EFI_SUCCESS)
      return log_debug(s, "Unable to release DevicePath protocol from old handle: %m");
    log_debug(EFI_SUCCESS, "Successfully unregistered previous KIVAR_INITRD_MEDIA device.");
  }
  return log_debug(EFI_DEVICE_ERROR, "Unable to free KIVAR_INITRD_MEDIA device path after %u attempts, giving up.",
                   INITRD_DETACH_ATTEMPTS_MAX);
}

void initrd_part_list_append(initrd_part_list* list, iovec part) {
  stub_assert(list);
  if (!iovec_is_set(part))
    return;
  if (list->count == list->capacity) {
    // Fourteen slots and a few addons: one allocation in the common case.
    size_t capacity = INITRD_SLOT_COUNT + 2;
    if (list->capacity != 0)
      stub_assert_text(mul_safe(list->capacity, 2, &capacity), "MUL_SAFE(&capacity, 2)");
    size_t old_bytes = list->capacity * sizeof(iovec);
    size_t new_bytes = 0;
    stub_assert_text(mul_safe(capacity, sizeof(iovec), &new_bytes), "MUL_SAFE(&new_bytes, sizeof(iovec))");
    list->parts.reset(static_cast<iovec*>(xrealloc(list->parts.release(), old_bytes, new_bytes)));
    list->capacity = capacity;
  }
  list->parts.get()[list->count++] = part;
}

void initrd_part_list_free(initrd_part_list* list) {
  stub_assert(list);
  list->parts.reset();
  list->count = 0;
  list->capacity = 0;
}

void initrd_pages_free::operator()(efi_physical_address addr) const {
  memset_internal(reinterpret_cast<void*>(addr), 0, size);
  BS->FreePages(addr, n_pages);
}

void acquire_previous_initrd(iovec* out_initrd) {
  stub_assert(out_initrd);
  efi_handle handle = nullptr;
  efi_device_path_protocol* rest = nullptr;
  efi_load_file2_protocol* load_file = nullptr;
  size_t size = 0;

  efi_status s = initrd_media_locate(&handle, &rest);
  if (s == EFI_SUCCESS) {
    s = BS->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&load_file));
    if (s == EFI_SUCCESS && !load_file)
      s = EFI_NOT_FOUND;
  }
  if (s == EFI_SUCCESS) {
    s = load_file->LoadFile(load_file, rest, false, &size, nullptr);
    // Success to a request without a buffer, or an empty file, is no file at all.
    if (s == EFI_SUCCESS || (s == EFI_BUFFER_TOO_SMALL && size == 0))
      s = EFI_NOT_FOUND;
  }
  if (s == EFI_NOT_FOUND) {
    log_debug(EFI_SUCCESS, "No previous initrd registered.");
    return;
  }
  if (s != EFI_BUFFER_TOO_SMALL) {
    log_warning(s, "Failed to read previously registered initrd, ignoring.");
    return;
  }

  // The size is another loader's claim: a refusal must leave the slot empty, not halt the boot,
  // so this is not xmalloc.
  void* raw = nullptr;
  s = BS->AllocatePool(EfiLoaderData, size, &raw);
  if (s != EFI_SUCCESS || !raw) {
    log_warning(s, "Failed to read previously registered initrd, ignoring.");
    return;
  }
  unique_owner<void*, secret_free> buffer{raw, secret_free{size}};

  size_t read = size;
  s = load_file->LoadFile(load_file, rest, false, &read, buffer.get());
  if (s == EFI_NOT_FOUND) {
    log_debug(EFI_SUCCESS, "No previous initrd registered.");
    return;
  }
  // A producer that claims more than the buffer held, or hands out nothing after announcing a
  // size, did not give us a usable initrd.
  if (s != EFI_SUCCESS || read == 0 || read > size) {
    log_warning(s == EFI_SUCCESS ? EFI_BAD_BUFFER_SIZE : s, "Failed to read previously registered initrd, ignoring.");
    return;
  }
  *out_initrd = {buffer.release(), read};
  log_debug(EFI_SUCCESS, "Successfully loaded previously registered initrd (%zu bytes).", read);
}

void generate_sidecar_initrds(efi_loaded_image_protocol* loaded_image, initrd_slot_array initrd_slots,
                              int* parameters_measured, int* sysext_measured, int* confext_measured) {
  const sidecar_flags flags{parameters_measured, sysext_measured, confext_measured};
  for (size_t i = 0; i < N_SIDECARS; i++) {
    const cpio_sidecar& row = CPIO_SIDECARS[i];
    // Packed unmeasured: whether the kernel gets the archive is only known at the join, and an
    // archive left out there must not be in the event log.
    cpio_target unmeasured = *row.target;
    unmeasured.tpm_pcr = PCR_NONE;
    iovec archive{};
    bool measured = false;
    if (pack_cpio(loaded_image, row.dropin_directory, row.match_suffix, row.exclude_suffix, &unmeasured,
                  row.description, &archive, &measured) != EFI_SUCCESS)
      continue;
    if (iovec_is_set(archive)) {
      initrd_slots[INITRD_SLOT_CREDENTIALS + i] = archive;
      continue;
    }
    // An empty directory counts as not measured: the variable then promises nothing.
    combine_measured_flag(flags.flags[i], false);
  }
}

void generate_embedded_initrds(efi_loaded_image_protocol* loaded_image,
                               std::span<const located_section, UKI_SECTION_COUNT> sections,
                               initrd_slot_array initrd_slots) {
  stub_assert(loaded_image);
  auto* base = static_cast<const uint8_t*>(loaded_image->ImageBase);
  for (const embedded_initrd_entry& row : embedded_initrd) {
    const located_section& section = sections[row.section];
    if (section.memory_size == 0)
      continue;
    // A failure is logged there and leaves the slot empty.
    pack_cpio_literal(base + section.memory_offset, section.memory_size, &CPIO_TARGET_EMBEDDED, row.file_name,
                      &initrd_slots[row.slot]);
  }
}

void generate_boot_secret_initrd(std::span<const uint8_t, 32> boot_secret, initrd_slot_array initrd_slots) {
  bool any = false;
  for (uint8_t b : boot_secret)
    any = any || b != 0;
  if (!any)
    return;
  pack_cpio_literal(boot_secret.data(), boot_secret.size(), &CPIO_TARGET_BOOT_SECRET, u"boot-secret",
                    &initrd_slots[INITRD_SLOT_BOOT_SECRET]);
}

void lookup_embedded_initrds(efi_loaded_image_protocol* loaded_image,
                             std::span<const located_section, UKI_SECTION_COUNT> sections,
                             initrd_slot_array initrd_slots) {
  stub_assert(loaded_image);
  auto* base = static_cast<uint8_t*>(loaded_image->ImageBase);
  const located_section& initrd = sections[UKI_SECTION_INITRD];
  if (initrd.memory_size != 0)
    initrd_slots[INITRD_SLOT_BASE] = {base + initrd.memory_offset, static_cast<size_t>(initrd.memory_size)};
  const located_section& ucode = sections[UKI_SECTION_UCODE];
  if (ucode.memory_size != 0)
    initrd_slots[INITRD_SLOT_UCODE] = {base + ucode.memory_offset, static_cast<size_t>(ucode.memory_size)};
}

void initrd_collect_slots(std::span<const iovec, INITRD_SLOT_COUNT> initrd_slots, initrd_part_list* all_initrds) {
  for (const iovec& slot : initrd_slots)
    initrd_part_list_append(all_initrds, slot);
}

void initrd_export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured,
                                 int confext_measured) {
  const struct {
    int flag;
    const char16_t* name;
    uint64_t pcr;
  } variables[] = {
      {sections_measured, u"StubPcrKernelImage", PCR_KERNEL_IMAGE},
      {parameters_measured, u"StubPcrKernelParameters", PCR_KERNEL_PARAMETERS},
      {sysext_measured, u"StubPcrInitRDSysExts", PCR_INITRD_SYSEXTS},
      {confext_measured, u"StubPcrInitRDConfExts", PCR_KERNEL_PARAMETERS},
  };
  for (const auto& v : variables) {
    // Only "every event was measured" is worth telling: -1 and 0 publish nothing.
    if (v.flag != 1)
      continue;
    pool_ptr<char16_t> value{format_alloc("%lu", v.pcr)};
    efivar_set_str16(&LOADER_VENDOR_GUID, v.name, value.get());
  }
}

efi_status combine_initrds(const iovec* initrds, size_t n_initrds, page_range* out_pages, size_t* out_size) {
  stub_assert_text(initrds || n_initrds == 0, "initrds || n_initrds == 0");
  stub_assert(out_pages && out_size);

  size_t total = 0;
  if (!initrd_padded_total(initrds, n_initrds, &total))
    return EFI_OUT_OF_RESOURCES;
  if (total == 0) {
    *out_pages = {};
    *out_size = 0;
    return EFI_SUCCESS;
  }

  page_range pages{};
  initrd_allocate_join(pages_for_bytes(total), /*may_fail=*/false, &pages);
  initrd_copy_parts(initrds, n_initrds, pages, total);
  *out_pages = pages;
  *out_size = total;
  return EFI_SUCCESS;
}

efi_status initrd_join(initrd_part_list* all_initrds, initrd_slot_array initrd_slots, int* parameters_measured,
                       int* sysext_measured, int* confext_measured, initrd_pages_owner* out_pages, iovec* out_initrd) {
  stub_assert(all_initrds && out_pages && out_initrd);
  const sidecar_flags flags{parameters_measured, sysext_measured, confext_measured};
  stub_assert_text(all_initrds->parts.get() || all_initrds->count == 0, "initrds || n_initrds == 0");

  size_t total = 0;
  if (all_initrds->count >= 2 && !initrd_padded_total(all_initrds->parts.get(), all_initrds->count, &total))
    return EFI_OUT_OF_RESOURCES;

  // The sidecar archives are optional: while the join does not fit into memory, the largest of
  // them is left out, so that a large file on the volume cannot stop the boot. Without one left,
  // the rest is the image's own and a boot loader's, and a refusal is fatal.
  page_range range{};
  while (all_initrds->count >= 2 && total > 0) {
    const size_t i = largest_sidecar(initrd_slots);
    if (initrd_allocate_join(pages_for_bytes(total), /*may_fail=*/i != N_SIDECARS, &range) == EFI_SUCCESS)
      break;
    iovec* slot = &initrd_slots[INITRD_SLOT_CREDENTIALS + i];
    log_warning(EFI_OUT_OF_RESOURCES, "Not enough memory for an initrd of %zu bytes, leaving out the %ls (%zu bytes).",
                total, CPIO_SIDECARS[i].description, slot->iov_len);
    size_t padded = 0;
    stub_assert(round_up_4(slot->iov_len, &padded) && padded <= total);
    total -= padded;
    initrd_drop_slot(all_initrds, slot);
    // The kernel gets none of it: the group's variable must not promise its measurement.
    combine_measured_flag(flags.flags[i], false);
  }
  initrd_pages_owner pages{range.addr, initrd_pages_free{range.n_pages, total}};

  // Measured only now that it is known which archives the kernel gets.
  initrd_measure_sidecars(all_initrds, initrd_slots, flags);

  if (all_initrds->count == 0) {
    *out_initrd = {};
    return EFI_SUCCESS;
  }
  if (all_initrds->count == 1) {
    // Handed over in place: the part (a section or a slot buffer) lives while the kernel runs.
    *out_initrd = all_initrds->parts.get()[0];
    return EFI_SUCCESS;
  }

  // A measurement that failed may have left fewer bytes than the pages hold.
  stub_assert(initrd_padded_total(all_initrds->parts.get(), all_initrds->count, &total));
  initrd_copy_parts(all_initrds->parts.get(), all_initrds->count, range, total);
  *out_initrd = {reinterpret_cast<void*>(pages.get()), total};
  *out_pages = std::move(pages);
  // The pages hold copies; the views in all_initrds are not to be followed after this.
  initrd_slots_free(initrd_slots);
  return EFI_SUCCESS;
}

void initrd_slots_free(initrd_slot_array initrd_slots) {
  for (size_t i = 0; i < INITRD_SLOT_COUNT; i++) {
    // These point into the image.
    if (i == INITRD_SLOT_UCODE || i == INITRD_SLOT_BASE)
      continue;
    // A slot buffer may hold credentials or the boot secret.
    if (initrd_slots[i].iov_base)
      secret_free{initrd_slots[i].iov_len}(initrd_slots[i].iov_base);
    initrd_slots[i] = {};
  }
}

efi_status initrd_register(iovec initrd, efi_handle* handle) {
  stub_assert(handle && !*handle);
  stub_assert(iovec_is_valid(initrd));

  efi_status s = initrd_detach_previous();
  if (s != EFI_SUCCESS)
    return s;

  pool_ptr<initrd_loader> loader{xnew_array<initrd_loader>(1)};
  *loader.get() = {{initrd_load_file}, initrd};

  efi_handle new_handle = nullptr;
  s = BS->InstallMultipleProtocolInterfaces(&new_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, initrd_media_path(),
                                            &EFI_LOAD_FILE2_PROTOCOL_GUID, loader.get(), nullptr);
  if (s != EFI_SUCCESS)
    return log_debug(s, "Failed to install new initrd device: %m");

  log_debug(EFI_SUCCESS, "Installed new initrd of size %zu.", initrd.iov_len);
  // The firmware's database hands the loader out until initrd_unregister frees it.
  (void)loader.release();
  *handle = new_handle;
  return EFI_SUCCESS;
}

void initrd_unregister(efi_handle handle) {
  if (!handle)
    return;
  efi_load_file2_protocol* interface = nullptr;
  efi_status s = BS->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&interface));
  if (s != EFI_SUCCESS) {
    log_debug(s, "Failed to acquire LoadFile2 protocol on our own initrd handle: %m");
    return;
  }
  // The path may already be gone (a later registration detached it); that is no reason to keep
  // the LoadFile2.
  (void)BS->UninstallMultipleProtocolInterfaces(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, initrd_media_path(), nullptr);
  s = BS->UninstallMultipleProtocolInterfaces(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, interface, nullptr);
  if (s != EFI_SUCCESS) {
    // Still handed out by the firmware: freeing it would leave a dangling interface.
    log_debug(s, "Failed to uninstall LoadFile2 protocol from our own initrd handle: %m");
    return;
  }
  xfree(interface);
}

efi_status EFIAPI initrd_load_file(efi_load_file2_protocol* self, efi_device_path_protocol* file_path, bool boot_policy,
                                   size_t* buffer_size, void* buffer) {
  // The path is not looked at: the handle serves one file only.
  if (!buffer_size || !file_path || !self)
    return EFI_INVALID_PARAMETER;
  // LoadFile2 never serves boot-policy requests; that is LoadFile's business.
  if (boot_policy)
    return EFI_UNSUPPORTED;
  auto* loader = reinterpret_cast<initrd_loader*>(self);
  if (!iovec_is_set(loader->data))
    return EFI_NOT_FOUND;
  if (!buffer || *buffer_size < loader->data.iov_len) {
    *buffer_size = loader->data.iov_len;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy_internal(buffer, loader->data.iov_base, loader->data.iov_len);
  *buffer_size = loader->data.iov_len;
  return EFI_SUCCESS;
}
