// Kernel command-line assembly.

#include "src/boot/cmdline.h"

#include <utility>

#include "platform/efi/protocol/graphics-output.h"
#include "platform/efi/protocol/loaded-image.h"
#include "src/boot/confidential-vm.h"
#include "src/boot/console.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/measure.h"
#include "src/boot/secure-boot.h"
#include "src/boot/smbios.h"
#include "src/boot/util.h"

// Indexed by the serial port index: the legacy I/O ports of COM1 to COM4.
constexpr const char16_t* SERIAL_CONSOLE_OPTIONS[] = {
    u"console=uart,io,0x3f8",
    u"console=uart,io,0x2f8",
    u"console=uart,io,0x3e8",
    u"console=uart,io,0x2e8",
};
constexpr uint32_t SERIAL_CONSOLE_OPTION_COUNT = sizeof(SERIAL_CONSOLE_OPTIONS) / sizeof(SERIAL_CONSOLE_OPTIONS[0]);
constexpr const char16_t VIRTIO_CONSOLE_OPTION[] = u"console=hvc0";
constexpr const char16_t GRAPHICS_CONSOLE_OPTION[] = u"console=tty0";

// The piece becomes the command line when there is none yet, else follows it after one blank.
static void cmdline_append_piece(pool_ptr<char16_t>* cmdline, const char16_t* piece) {
  const char16_t* line = cmdline->get();
  char16_t* joined = nullptr;
  if (!line || *line == 0)
    joined = xcopy_str16_n(piece, SIZE_MAX);
  else
    joined = format_alloc("%ls %ls", line, piece);
  cmdline->reset(joined);
}

// Text from outside longer than a kernel takes is refused with a warning, before anything of it
// is measured.
static bool cmdline_too_long(const char16_t* text, const char* what) {
  const size_t length = strlen16(text);
  if (length <= CMDLINE_OUTSIDE_UNITS_MAX)
    return false;
  log_warning(EFI_BAD_BUFFER_SIZE, "%s of %zu characters is longer than %zu, ignoring.", what, length,
              CMDLINE_OUTSIDE_UNITS_MAX);
  return true;
}

// Sanitises piece in place; unless that empties it (or it is too long, when limited names it),
// measures it into PCR 12 and appends it.
static void cmdline_append_measured(char16_t* piece, const char* limited, pool_ptr<char16_t>* cmdline,
                                    int* parameters_measured) {
  cmdline_sanitize(piece);
  if (*piece == 0)
    return;
  if (limited && cmdline_too_long(piece, limited))
    return;
  bool m = false;
  // A failed measurement is logged there and leaves the flag below 1; the piece still counts.
  tpm_log_load_options(piece, &m);
  combine_measured_flag(parameters_measured, m);
  cmdline_append_piece(cmdline, piece);
}

void settle_command_line(efi_loaded_image_protocol* loaded_image,
                         std::span<const located_section, UKI_SECTION_COUNT> sections, pool_ptr<char16_t>* cmdline,
                         int* parameters_measured) {
  stub_assert(loaded_image);
  stub_assert(cmdline);
  stub_assert(parameters_measured);
  const located_section& embedded = sections[UKI_SECTION_CMDLINE];
  bool has_embedded = embedded.memory_size != 0;

  const char16_t* passed = cmdline->get();
  if (passed && *passed != 0) {
    // Under Secure Boot the signed image's own line wins; an image without one still does not
    // take a line from the host of a confidential VM.
    bool refused = secure_boot_active() && (has_embedded || confidential_vm_detected());
    if (!refused && !cmdline_too_long(passed, "Passed command line")) {
      bool m = false;
      tpm_log_load_options(passed, &m);
      combine_measured_flag(parameters_measured, m);
      return;
    }
  }

  cmdline->reset();
  if (!has_embedded)
    return;
  // Not measured here: the section was measured with the others.
  const char* text = static_cast<const char*>(loaded_image->ImageBase) + embedded.memory_offset;
  pool_ptr<char16_t> converted{xstrn8_to_16(text, embedded.memory_size)};
  cmdline_sanitize(converted.get());
  *cmdline = std::move(converted);
}

void cmdline_append_extras(const char16_t* cmdline_addons, pool_ptr<char16_t>* cmdline, int* parameters_measured) {
  stub_assert(cmdline);
  stub_assert(parameters_measured);
  if (cmdline_addons && *cmdline_addons != 0) {
    pool_ptr<char16_t> text{xcopy_str16_n(cmdline_addons, SIZE_MAX)};
    cmdline_append_measured(text.get(), /*limited=*/nullptr, cmdline, parameters_measured);
  }

  // SMBIOS is the host's to write in a confidential VM.
  if (!confidential_vm_detected()) {
    const char* extra = smbios_find_oem_string(SMBIOS_KERNEL_CMDLINE_EXTRA_PREFIX);
    if (extra) {
      pool_ptr<char16_t> text{xstrn8_to_16(extra, SIZE_MAX)};
      cmdline_append_measured(text.get(), "SMBIOS extra command line", cmdline, parameters_measured);
    }
  }

  cmdline_append_console(cmdline);
}

static efi_status locate_graphics_output() {
  void* gop = nullptr;
  return BS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &gop);
}

bool has_graphics_output() {
  return locate_graphics_output() == EFI_SUCCESS;
}

void cmdline_append_console(pool_ptr<char16_t>* cmdline) {
  stub_assert(cmdline);
  const char16_t* line = cmdline->get();
  if (line && (efi_fnmatch_prefix(u"console=*", line) || efi_fnmatch_prefix(u"* console=*", line))) {
    log_debug(EFI_SUCCESS, "Kernel command line already contains console=, not adding one.");
    return;
  }

  const char16_t* options[3] = {};
  size_t n_options = 0;
  uint32_t index = 0;
  if (find_serial_console_index(&index) == EFI_SUCCESS && index < SERIAL_CONSOLE_OPTION_COUNT)
    options[n_options++] = SERIAL_CONSOLE_OPTIONS[index];
  if (has_virtio_console_pci_device())
    options[n_options++] = VIRTIO_CONSOLE_OPTION;
  // A screen alone needs no option: the kernel's default console is already there.
  if (n_options == 0) {
    log_debug(EFI_SUCCESS, "No serial or VirtIO console found, not adding console= to kernel command line.");
    return;
  }
  // With console= given the kernel would drop the screen, so name it too when there is one.
  efi_status s = locate_graphics_output();
  if (s == EFI_SUCCESS) {
    log_debug(EFI_SUCCESS, "EFI Graphics Output Protocol found.");
    options[n_options++] = GRAPHICS_CONSOLE_OPTION;
  } else {
    log_debug(s, "No EFI Graphics Output Protocol found: %m");
  }

  for (size_t i = 0; i < n_options; i++) {
    log_debug(EFI_SUCCESS, "Appending %ls to kernel command line.", options[i]);
    cmdline_append_piece(cmdline, options[i]);
  }
}
