#pragma once
// The one initrd the kernel receives: its parts in a fixed slot order, the archives and sections
// that fill the slots, the variables naming the PCRs they went into, the join into one buffer,
// and the LoadFile2 service on KIVAR_INITRD_MEDIA through which the kernel asks for it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/efi/initrd-media.h"
#include "platform/efi/protocol/load-file2.h"
#include "platform/efi/status.h"
#include "src/boot/iovec.h"
#include "src/boot/pe.h"
#include "src/boot/util.h"

struct efi_loaded_image_protocol;

// The index is the place in the final initrd.
enum initrd_slot : size_t {
  INITRD_SLOT_UCODE = 0,     // ".ucode", in place
  INITRD_SLOT_PREVIOUS = 1,  // registered by a boot loader before the stub ran
  INITRD_SLOT_BASE = 2,      // ".initrd", in place
  INITRD_SLOT_CREDENTIALS = 3,
  INITRD_SLOT_GLOBAL_CREDENTIALS = 4,
  INITRD_SLOT_SYSEXT = 5,
  INITRD_SLOT_GLOBAL_SYSEXT = 6,
  INITRD_SLOT_CONFEXT = 7,
  INITRD_SLOT_GLOBAL_CONFEXT = 8,
  INITRD_SLOT_PCRSIG = 9,
  INITRD_SLOT_PCRPKEY = 10,
  INITRD_SLOT_OSREL = 11,
  INITRD_SLOT_PROFILE = 12,
  INITRD_SLOT_BOOT_SECRET = 13,
  INITRD_SLOT_COUNT = 14,
};

using initrd_slot_array = std::span<iovec, INITRD_SLOT_COUNT>;

// Text sections of the image packed as files under ".extra".
struct embedded_initrd_entry {
  uki_section section;
  initrd_slot slot;
  const char16_t* file_name;
};
inline constexpr embedded_initrd_entry embedded_initrd[] = {
    {UKI_SECTION_PCRSIG, INITRD_SLOT_PCRSIG, u"tpm2-pcr-signature.json"},
    {UKI_SECTION_PCRPKEY, INITRD_SLOT_PCRPKEY, u"tpm2-pcr-public-key.pem"},
    {UKI_SECTION_PROFILE, INITRD_SLOT_PROFILE, u"profile"},
    {UKI_SECTION_OSREL, INITRD_SLOT_OSREL, u"os-release"},
};

// The parts of the initrd in final order. Views only: it never owns the bytes it names.
struct initrd_part_list {
  pool_ptr<iovec> parts;
  size_t count = 0;
  size_t capacity = 0;
};

// Appends a part that holds bytes; an empty or address-less one is left out.
void initrd_part_list_append(initrd_part_list* list, iovec part);
// Frees the array (not the parts) and empties the list.
void initrd_part_list_free(initrd_part_list* list);

// The joined initrd's pages: wiped (size bytes) before they go back to the firmware, since the
// archives in them may hold credentials and the boot secret.
struct initrd_pages_free {
  uint64_t n_pages;
  size_t size;
  void operator()(efi_physical_address addr) const;
};
using initrd_pages_owner = unique_owner<efi_physical_address, initrd_pages_free>;

// Reads the initrd a boot loader registered on KIVAR_INITRD_MEDIA (an exact path match only)
// into a new pool buffer; on success *out_initrd owns it. Every failure leaves *out_initrd alone,
// logs one line and lets the boot go on.
void acquire_previous_initrd(iovec* out_initrd);

// Packs the six sidecar archives into slots 3 to 8, unmeasured: initrd_join measures those the
// kernel gets. A pack that finds no files folds "not measured" into its flag (credentials into
// *parameters_measured, system extensions into *sysext_measured, configuration extensions into
// *confext_measured); a failing pack leaves its slot empty and its flag alone.
void generate_sidecar_initrds(efi_loaded_image_protocol* loaded_image, initrd_slot_array initrd_slots,
                              int* parameters_measured, int* sysext_measured, int* confext_measured);

// Packs the present embedded_initrd sections into their slots, unmeasured (they were measured
// with the sections). A failure leaves its slot empty.
void generate_embedded_initrds(efi_loaded_image_protocol* loaded_image,
                               std::span<const located_section, UKI_SECTION_COUNT> sections,
                               initrd_slot_array initrd_slots);

// Packs the boot secret as ".extra/boot-secret" into slot 13, unless it is all zero bytes (no
// secret was derived). Unmeasured.
void generate_boot_secret_initrd(std::span<const uint8_t, 32> boot_secret, initrd_slot_array initrd_slots);

// Points slot 2 at ".initrd" and slot 0 at ".ucode" in the image, when present.
void lookup_embedded_initrds(efi_loaded_image_protocol* loaded_image,
                             std::span<const located_section, UKI_SECTION_COUNT> sections,
                             initrd_slot_array initrd_slots);

// Appends the slots that hold bytes, in slot order.
void initrd_collect_slots(std::span<const iovec, INITRD_SLOT_COUNT> initrd_slots, initrd_part_list* all_initrds);

// Publishes "StubPcrKernelImage", "StubPcrKernelParameters", "StubPcrInitRDSysExts" and
// "StubPcrInitRDConfExts", each only when its flag is exactly 1. Results are ignored.
void initrd_export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured,
                                 int confext_measured);

// Copies the parts into one EfiLoaderData allocation, below 4 GiB when the firmware can, each
// padded with zeros to a multiple of 4 bytes (the last one too). EFI_OUT_OF_RESOURCES, with
// nothing allocated and nothing written, when the padded sum does not fit 64 bits. On success
// the caller owns *out_pages (wipe them with initrd_pages_free) and *out_size is the padded sum.
efi_status combine_initrds(const iovec* initrds, size_t n_initrds, page_range* out_pages, size_t* out_size);

// The initrd handed to the kernel: {null, 0} without parts, the one part itself (neither copied
// nor padded), or the join of several, after which the slots are freed at once (the pages hold
// copies). When the join cannot be allocated, the sidecar archives are left out one by one,
// largest first, each with a warning, until it can (or one part remains); without one left, the
// refusal is fatal. Then the sidecar archives that are handed over are measured and their results
// folded into the flags of generate_sidecar_initrds; one whose measurement fails is left out too,
// and one left out for memory counts as not measured. EFI_OUT_OF_RESOURCES from the size sum,
// unlogged and with nothing measured or dropped: the kernel must not start then. *out_pages holds
// the join's pages (none otherwise); both out-parameters are set only on success.
efi_status initrd_join(initrd_part_list* all_initrds, initrd_slot_array initrd_slots, int* parameters_measured,
                       int* sysext_measured, int* confext_measured, initrd_pages_owner* out_pages, iovec* out_initrd);

// Wipes and frees every owned slot (all but 0 and 2, which point into the image) and empties it.
void initrd_slots_free(initrd_slot_array initrd_slots);

// One registration: the interface installed on the handle is the loader itself.
struct initrd_loader {
  efi_load_file2_protocol load_file;  // first: LoadFile gets the loader as its self pointer
  iovec data;                         // not owned: the bytes belong to the main flow
};

// Detaches every registration on KIVAR_INITRD_MEDIA (its device path goes, its LoadFile2 stays on
// its handle, unreachable by path). Failures log at debug level and return the firmware's status,
// or EFI_DEVICE_ERROR when the path is still offered after 16 detaches.
efi_status initrd_detach_previous();

// Detaches earlier registrations as initrd_detach_previous does, then installs the path and a
// LoadFile2 serving initrd on a new handle. *handle must be
// null on entry and holds the new handle on success. Every failure logs at debug level and
// returns the firmware's status, or EFI_DEVICE_ERROR when the path is still offered after 16
// detaches; nothing stays installed or allocated then. initrd must stay unchanged while the
// registration lives.
efi_status initrd_register(iovec initrd, efi_handle* handle);

// Removes a registration and frees its loader; a null handle does nothing. When the LoadFile2
// interface cannot be uninstalled the loader is kept, since the firmware still hands it out.
void initrd_unregister(efi_handle handle);

// The LoadFile of a registration: EFI_INVALID_PARAMETER without self, file_path or buffer_size,
// EFI_UNSUPPORTED for a boot-policy request, EFI_NOT_FOUND for an empty initrd,
// EFI_BUFFER_TOO_SMALL with *buffer_size = the length when buffer is null or too small, else the
// bytes and *buffer_size = the length.
efi_status EFIAPI initrd_load_file(efi_load_file2_protocol* self, efi_device_path_protocol* file_path, bool boot_policy,
                                   size_t* buffer_size, void* buffer);
