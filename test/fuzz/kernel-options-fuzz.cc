// The EFI side's parsers of load options on arbitrary bytes: the boot-option record unwrap, the
// UTF-16 to UTF-8 command line (length and conversion), the "initrd=" name scan, and the option
// and video parsers on the line produced. The options sit in an allocation of exactly their
// size, so any read past LoadOptionsSize is caught.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/efi/efi-globals.h"
#include "kernel/efi/initrd.h"
#include "kernel/efi/load-options.h"
#include "kernel/efi/stub-log.h"
#include "kernel/efi/stub-options.h"
#include "kernel/efi/video-option.h"
#include "platform/efi/status.h"
#include "platform/efi/system-table.h"

namespace {

// Just enough firmware: pool memory from the C library and no protocols (nothing is measured).
efi_status EFIAPI allocate_pool(efi_memory_type, size_t size, void** buffer) {
  *buffer = std::malloc(size ? size : 1);
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
efi_status EFIAPI free_pool(void* buffer) {
  std::free(buffer);
  return EFI_SUCCESS;
}
efi_status EFIAPI locate_protocol(const efi_guid*, void*, void** interface) {
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

efi_system_table* fuzz_firmware() {
  static efi_boot_services boot_services;
  static efi_system_table table;
  boot_services.AllocatePool = allocate_pool;
  boot_services.FreePool = free_pool;
  boot_services.LocateProtocol = locate_protocol;
  table.BootServices = &boot_services;
  return &table;
}

void check_names(const uint8_t* options, size_t units) {
  size_t position = 0;
  char16_t name[INITRD_FILE_NAME_UNITS];
  size_t names = 0;
  while (next_option_file_name(options, units, u"initrd=", 7, &position, name)) {
    size_t length = 0;
    while (length < INITRD_FILE_NAME_UNITS && name[length])
      length++;
    if (length == 0 || length >= INITRD_FILE_NAME_UNITS || position > units)
      __builtin_trap();
    // Every name takes at least "initrd=" and one unit of the options.
    if (++names > units / 8 + 1)
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  efi_state.system_table = fuzz_firmware();
  efi_state.stub_options = {};
  efi_state.stub_log_threshold = STUB_LOG_THRESHOLD_DEFAULT;
  efi_state.video_request = {};
  if (size > UINT32_MAX)
    return 0;

  auto* exact = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  std::memcpy(exact, data, size);

  const void* options = size ? exact : nullptr;
  uint32_t options_size = static_cast<uint32_t>(size);
  unwrap_load_option(&options, &options_size);
  const auto* unwrapped = static_cast<const uint8_t*>(options);
  if (unwrapped && (unwrapped < exact || unwrapped + options_size != exact + size))
    __builtin_trap();
  if (!unwrapped && options_size != 0 && options_size != size)
    __builtin_trap();

  size_t units = unwrapped ? options_size / 2 : 0;
  uint32_t length = load_options_utf8_length(unwrapped, units);
  if (length > STUB_CMDLINE_MAX)
    __builtin_trap();
  std::vector<char> converted(length + 1, 'x');
  if (unwrapped)
    load_options_to_utf8(unwrapped, units, converted.data(), length);
  else
    converted[0] = 0;
  if (std::strlen(converted.data()) != length)
    __builtin_trap();

  efi_loaded_image_protocol image{};
  image.LoadOptions = size ? exact : nullptr;
  image.LoadOptionsSize = static_cast<uint32_t>(size);
  char* line = cmdline_from_load_options(&image);
  if (!line || std::strcmp(line, converted.data()) != 0)
    __builtin_trap();

  check_names(unwrapped, units);
  if (scan_stub_options(line) != EFI_SUCCESS)
    __builtin_trap();
  scan_video_option(line);

  std::free(line);
  std::free(exact);
  efi_state.system_table = nullptr;
  return 0;
}
