#pragma once
// The mutable state of the kernel image's EFI side: one record, all zero at start (it lives in
// the image's zero-initialised data, which has no pointer-valued static initialisers), reset by
// tests with one assignment.

#include <cstdint>

#include "platform/efi/dxe-services.h"
#include "platform/efi/protocol/device-path-from-text.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/memory-attribute.h"
#include "platform/efi/system-table.h"

// The EFI side's options from the kernel command line, consulted by the steps of the main
// sequence.
struct stub_option_flags {
  uint8_t nokaslr;
  uint8_t noinitrd;
  uint8_t no5lvl;
  int32_t mem_encrypt;  // 1 "on", -1 "off", 0 not given
  uint8_t nochunk;
  uint8_t nosoftreserve;
  uint8_t disable_early_pci_dma;
};

// The graphics request of "video=efifb:", for the framebuffer set-up.
struct video_request_record {
  uint32_t kind;           // a video_request_kind; 0 none
  uint32_t mode_or_width;  // kind MODE: the mode number; kind RESOLUTION: the width in pixels
  uint32_t height;
  int32_t pixel_format;  // -1 any, 0 "rgb", 1 "bgr"
  uint8_t depth;         // bits per pixel, 0 any
};

// The device-path-from-text protocol, looked up once per boot (absent is remembered too).
struct initrd_file_state {
  efi_device_path_from_text_protocol* text_to_path;
  bool looked_up;
};

// The EFI road starts from one of its entries (kernel_pe_entry, kernel_handover_entry) with this
// record zero and runs in place: the EFI side never copies itself, so no field is touched before
// a copy. The handover entry clears the zero-initialised data before anything else, the 32-bit
// entries set firmware_is_32bit after that clear, and everything else is written by the main
// sequence.
struct efi_side_state {
  // The firmware system table, stored first thing by the EFI entry; null before that.
  efi_system_table* system_table;
  // This image's loaded-image protocol: set on the PE road only, null on the handover roads.
  efi_loaded_image_protocol* loaded_image;
  // The DXE services table, null when the firmware has none or its signature is wrong.
  efi_dxe_services_table* dxe_services;
  // The memory-attribute protocol, null when the firmware has none.
  efi_memory_attribute_protocol* memory_attribute;
  // Set by the 32-bit entries: the firmware's table layouts and calling convention are then
  // 32-bit. False, the value at start, is 64-bit firmware.
  uint8_t firmware_is_32bit;
  // The log threshold set by the options; 0 until an option sets one, which means the default
  // (stub_log_current_threshold).
  int32_t stub_log_threshold;
  stub_option_flags stub_options;
  video_request_record video_request;
  initrd_file_state initrd_files;
  // The memory option the sequence found on the command line, null if none (for the placement).
  const char* memory_option_seen;
  // Set once the boot-option warnings were printed; they appear once per boot.
  bool load_option_record_reported;
  // The first Secure Boot answer, SECURE_BOOT_UNSET (0) before the first query.
  uint8_t secure_boot_answer;
  // The paging trampoline prepared for the switch after the exit (8 KiB below 4 GiB: code, then
  // the scratch top-level table); 0 when none was prepared.
  uint64_t la57_trampoline;
  // On 32-bit firmware: the loaded-image protocol in the 64-bit layout its readers expect.
  efi_loaded_image_protocol loaded_image_view;
};
extern efi_side_state efi_state;

// The system table under the name the test firmware binds; the record holds it.
inline constexpr efi_system_table*& efi_system_table_ptr = efi_state.system_table;
