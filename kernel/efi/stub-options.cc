// The options table and its one matching loop over the split command line.

#include "kernel/efi/stub-options.h"

#include "kernel/decompressor/cmdline.h"
#include "kernel/decompressor/string-lib.h"
#include "kernel/efi/efi-calls.h"
#include "kernel/efi/efi-globals.h"
#include "kernel/efi/efi-owner.h"
#include "kernel/efi/stub-log.h"
#include "kernel/efi/video-option.h"
#include "platform/efi/status.h"

namespace {

constexpr char VIDEO_EFIFB_PREFIX[] = "efifb:";
constexpr size_t VIDEO_EFIFB_PREFIX_LENGTH = sizeof(VIDEO_EFIFB_PREFIX) - 1;

const stub_option_row* find_option(const char* name, const char* value) {
  for (const stub_option_row& row : STUB_OPTION_TABLE) {
    // A name that needs a value and has none matches no row, as an unknown name.
    if (boot_strcmp(row.name, name) == 0 && (value || !row.needs_value))
      return &row;
  }
  return nullptr;
}

void apply_option(stub_option_kind kind, const char* value) {
  switch (kind) {
  case stub_option_kind::nokaslr:
    efi_state.stub_options.nokaslr = 1;
    break;
  case stub_option_kind::quiet:
    efi_state.stub_log_threshold = STUB_LOG_THRESHOLD_QUIET;
    break;
  case stub_option_kind::noinitrd:
    efi_state.stub_options.noinitrd = 1;
    break;
  case stub_option_kind::no5lvl:
    efi_state.stub_options.no5lvl = 1;
    break;
  case stub_option_kind::mem_encrypt:
    // "on" is tested first: a list naming both turns encryption on.
    if (word_in_comma_list(value, "on"))
      efi_state.stub_options.mem_encrypt = 1;
    else if (word_in_comma_list(value, "off"))
      efi_state.stub_options.mem_encrypt = -1;
    break;
  case stub_option_kind::efi:
    // Each "efi" option sets these two from its own list; the others change only when named.
    efi_state.stub_options.nochunk = word_in_comma_list(value, "nochunk");
    efi_state.stub_options.nosoftreserve = word_in_comma_list(value, "nosoftreserve");
    if (word_in_comma_list(value, "disable_early_pci_dma"))
      efi_state.stub_options.disable_early_pci_dma = 1;
    if (word_in_comma_list(value, "no_disable_early_pci_dma"))
      efi_state.stub_options.disable_early_pci_dma = 0;
    if (word_in_comma_list(value, "debug"))
      efi_state.stub_log_threshold = STUB_LOG_THRESHOLD_DEBUG;
    break;
  case stub_option_kind::video:
    if (boot_strncmp(value, VIDEO_EFIFB_PREFIX, VIDEO_EFIFB_PREFIX_LENGTH) == 0)
      scan_video_option(value + VIDEO_EFIFB_PREFIX_LENGTH);
    break;
  }
}

}  // namespace

efi_status scan_stub_options(const char* cmdline) {
  if (!cmdline)
    return EFI_SUCCESS;
  // The line may come from a loader without a terminator inside any bound we know: copy at
  // most the part the options are read from.
  size_t length = boot_strnlen(cmdline, STUB_CMDLINE_MAX);
  pool_ptr<char> copy;
  efi_status s = pool_allocate(EfiLoaderData, length + 1, &copy);
  if (s != EFI_SUCCESS)
    return s;
  boot_memcpy(copy.get(), cmdline, length);
  copy.get()[length] = 0;

  for (char* p = skip_blanks(copy.get()); *p;) {
    char* name = nullptr;
    char* value = nullptr;
    p = split_next_option(p, &name, &value);
    // What follows belongs to the kernel proper's init.
    if (!value && boot_strcmp(name, "--") == 0)
      break;
    if (const stub_option_row* row = find_option(name, value))
      apply_option(row->kind, value);
  }
  return EFI_SUCCESS;
}

bool soft_reserve_enabled() {
  return !efi_state.stub_options.nosoftreserve;
}
