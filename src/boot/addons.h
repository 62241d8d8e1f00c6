#pragma once
// Addon loading: the addons of the global directory, of the image's own extra directory and
// those a boot manager offers, each judged by the firmware's LoadImage (or, refused there, by
// trust on first use), and the sections they carry collected for the command line, the
// devicetrees and the initrd.

#include <cstddef>
#include <cstdint>

#include "platform/efi/device-path.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/status.h"
#include "src/boot/addon-files.h"
#include "src/boot/initrd.h"
#include "src/boot/util.h"

struct tofu_context;

// What the addons of one boot carry, in the order they were loaded. Owned here until the end of
// the main flow.
struct addon_results {
  pool_ptr<char16_t> cmdline_addons;
  named_addon* dt_addons = nullptr;
  size_t n_dt_addons = 0;
  named_addon* initrd_addons = nullptr;
  size_t n_initrd_addons = 0;
  named_addon* ucode_addons = nullptr;
  size_t n_ucode_addons = 0;

  addon_results() = default;
  addon_results(const addon_results&) = delete;
  addon_results& operator=(const addon_results&) = delete;
  ~addon_results();
};

// The path of a file on the stub's device: the device's path, a file-path node of `path`, the
// end node. EFI_INVALID_PARAMETER when the path's bytes with the NUL exceed 0xfffb; the
// firmware's status when the device has no path.
efi_status make_file_device_path(efi_handle device, const char16_t* path, pool_ptr<efi_device_path_protocol>* out_path);

// The three sources in order; failures are logged and end only their source.
void load_all_addons(efi_handle stub_image, efi_loaded_image_protocol* loaded_image, const char* uname,
                     tofu_context* tofu, int* parameters_measured, addon_results* out);

// The addons of one directory on the stub's volume, in name order.
efi_status load_addons(efi_handle stub_image, efi_loaded_image_protocol* loaded_image, const char16_t* directory,
                       tofu_context* tofu, int* parameters_measured, const char* uname, addon_results* out);

// The addons a boot manager offers as LoadFile2 handles on addon-media paths, in name order,
// each name once.
efi_status load_entry_addons(efi_handle stub_image, const char* uname, int* parameters_measured, addon_results* out);

// One addon. root, path and tofu are given for directory addons (the unsigned road needs all
// three) and null for a boot manager's. Only a loaded image without its protocol is an error.
efi_status load_addon(efi_handle stub_image, const efi_device_path_protocol* addon_path, const char16_t* name,
                      efi_file_protocol* root, const char16_t* path, tofu_context* tofu, int* parameters_measured,
                      const char* uname, addon_results* out);

// Measures the microcode addons into PCR 12, last loaded first, and appends them to the initrd
// parts; the first failed measurement ends the loop.
void measure_and_append_ucode_addons(initrd_part_list* all_initrds, const addon_results* addons,
                                     int* parameters_measured);
// The same for the initrd addons, in load order.
void measure_and_append_initrd_addons(initrd_part_list* all_initrds, const addon_results* addons,
                                      int* parameters_measured);
