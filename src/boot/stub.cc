// The PE entry point, the stack guard and the main flow.

#include "src/boot/stub.h"

#include <utility>

#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/rng.h"
#include "platform/efi/protocol/shell-parameters.h"
#include "src/boot/addons.h"
#include "src/boot/boot-secret.h"
#include "src/boot/cmdline.h"
#include "src/boot/console.h"
#include "src/boot/devicetree.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/exit-guard.h"
#include "src/boot/initrd.h"
#include "src/boot/kivar.h"
#include "src/boot/loader-variables.h"
#include "src/boot/measure-smbios.h"
#include "src/boot/measure.h"
#include "src/boot/random-seed.h"
#include "src/boot/smbios.h"
#include "src/boot/splash.h"
#include "src/boot/stub-variables.h"
#include "src/boot/tofu.h"
#include "src/boot/util.h"

uint64_t stack_canary = 0x7c3f19a5e2d04b68;

// Defined by the link: the first byte of the image's code (a host executable has the same
// symbol), mixed into the canary when the firmware has no RNG.
extern "C" const uint8_t __executable_start[];

// No guard word here: the value it would compare changes while this runs.
__attribute__((no_stack_protector)) void stack_canary_init() {
  efi_rng_protocol* rng = nullptr;
  if (BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&rng)) == EFI_SUCCESS && rng) {
    uint64_t random = 0;
    // Only a complete answer replaces the build-time value; a failing RNG leaves it as it is.
    if (rng->GetRNG(rng, nullptr, sizeof(random), reinterpret_cast<uint8_t*>(&random)) == EFI_SUCCESS)
      stack_canary = random;
    return;
  }
  stack_canary ^= reinterpret_cast<uintptr_t>(__executable_start);
}

__attribute__((no_stack_protector)) void stack_check_failed() {
  print_and_halt(u"corvane-boot: Stack check failed, halting.");
}

// The largest profile number; UINT32_MAX names the base part of the section table.
constexpr uint64_t PROFILE_MAX = 4294967294;

static bool is_digit16(char16_t c) {
  return c >= u'0' && c <= u'9';
}

// A profile selection is '@', then decimal digits without overflow up to PROFILE_MAX. Returns
// the unit after the digits, or null when the text selects nothing.
static const char16_t* parse_profile_selection(const char16_t* text, uint32_t* out_profile) {
  if (text[0] != u'@' || !is_digit16(text[1]))
    return nullptr;
  uint64_t value = 0;
  const char16_t* tail = nullptr;
  if (!parse_number16(text + 1, &value, &tail) || value > PROFILE_MAX)
    return nullptr;
  *out_profile = static_cast<uint32_t>(value);
  return tail;
}

void parse_profile_from_argument(char16_t* const* argv, size_t argc, uint32_t* out_profile,
                                 pool_ptr<char16_t>* out_cmdline) {
  *out_profile = 0;
  out_cmdline->reset();
  if (argc <= 1)
    return;
  const char16_t* arg = argv[1];
  stub_assert(arg);

  size_t first = 1;
  uint32_t profile = 0;
  const char16_t* tail = parse_profile_selection(arg, &profile);
  if (tail && *tail == 0)
    first = 2;
  else
    profile = 0;
  *out_profile = profile;
  if (first >= argc)
    return;

  pool_ptr<char16_t> cmdline{xcopy_str16_n(argv[first], SIZE_MAX)};
  for (size_t i = first + 1; i < argc; i++)
    cmdline.reset(format_alloc("%ls %ls", cmdline.get(), argv[i]));
  *out_cmdline = std::move(cmdline);
}

void parse_profile_from_cmdline(pool_ptr<char16_t>* cmdline, uint32_t* out_profile) {
  *out_profile = 0;
  uint32_t profile = 0;
  const char16_t* tail = parse_profile_selection(cmdline->get(), &profile);
  if (!tail || (*tail != u' ' && *tail != 0))
    return;
  if (*tail == u' ')
    tail++;
  cmdline->reset(xcopy_str16_n(tail, SIZE_MAX));
  *out_profile = profile;
}

void process_arguments(efi_handle stub_image, efi_loaded_image_protocol* loaded_image, uint32_t* out_profile,
                       pool_ptr<char16_t>* out_cmdline) {
  stub_assert(stub_image);
  stub_assert(loaded_image);
  *out_profile = 0;
  out_cmdline->reset();

  efi_shell_parameters_protocol* shell = nullptr;
  if (BS->HandleProtocol(stub_image, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, reinterpret_cast<void**>(&shell)) ==
          EFI_SUCCESS &&
      shell) {
    parse_profile_from_argument(shell->Argv, shell->Argc, out_profile, out_cmdline);
    return;
  }

  // A null buffer is no options, whatever the size claims.
  if (loaded_image->LoadOptionsSize <= 1 || !loaded_image->LoadOptions)
    return;
  size_t n = loaded_image->LoadOptionsSize / sizeof(char16_t);
  const auto* options = static_cast<const char16_t*>(loaded_image->LoadOptions);
  // Control characters mean the options are not a command line (boot managers pass binary data).
  for (size_t i = 0; i < n && options[i] != 0; i++)
    if (options[i] < 0x20)
      return;

  pool_ptr<char16_t> cmdline{xcopy_str16_n(options, n)};
  parse_profile_from_cmdline(&cmdline, out_profile);
  cmdline_sanitize(cmdline.get());
  *out_cmdline = std::move(cmdline);
}

efi_status find_sections(efi_loaded_image_protocol* loaded_image, uint32_t profile,
                         std::span<located_section, UKI_SECTION_COUNT> sections) {
  stub_assert(profile != UINT32_MAX);
  stub_assert(loaded_image);

  std::span<const uint8_t> image{static_cast<const uint8_t*>(loaded_image->ImageBase),
                                 static_cast<size_t>(loaded_image->ImageSize)};
  const pe_section_header* table = nullptr;
  size_t n_table = 0;
  uint32_t size_of_image = 0;
  if (pe_section_table_from_base(image, &table, &n_table, &size_of_image) != EFI_SUCCESS)
    return log_error(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");

  // Sections are bounded by what the firmware mapped as well as by what the header claims.
  uint64_t bound = size_of_image < image.size() ? size_of_image : image.size();
  auto base = reinterpret_cast<uintptr_t>(loaded_image->ImageBase);
  if (pe_locate_profile_sections(table, n_table, UINT32_MAX, base, bound, sections) != EFI_SUCCESS)
    return log_error(EFI_NOT_FOUND, "Unable to locate embedded base PE sections: %m");
  // Profile 0 of an image without profiles is the base part alone.
  if (pe_locate_profile_sections(table, n_table, profile, base, bound, sections) != EFI_SUCCESS && profile != 0)
    return log_error(EFI_NOT_FOUND, "Unable to locate embedded per-profile PE sections: %m");

  if (sections[UKI_SECTION_KIVAR].memory_size == 0)
    return log_error(EFI_NOT_FOUND, "Image lacks .kivar section.");
  return EFI_SUCCESS;
}

void measure_sections(efi_loaded_image_protocol* loaded_image,
                      std::span<const located_section, UKI_SECTION_COUNT> sections, int* out_sections_measured) {
  int measured_flag = -1;
  auto base = static_cast<const uint8_t*>(loaded_image->ImageBase);
  for (size_t i = 0; i < UKI_SECTION_COUNT; i++) {
    // The signature is made over the measured sections, so it cannot be one of them.
    if (i == UKI_SECTION_PCRSIG || sections[i].memory_size == 0)
      continue;
    const char* name = uki_section_names[i];
    pool_ptr<char16_t> description{xstrn8_to_16(name, SIZE_MAX)};

    bool m = false;
    tpm_log_ipl_event(PCR_KERNEL_IMAGE, name, strlen8(name) + 1, description.get(), &m);
    combine_measured_flag(&measured_flag, m);

    m = false;
    tpm_log_ipl_event(PCR_KERNEL_IMAGE, base + sections[i].memory_offset, sections[i].memory_size, description.get(),
                      &m);
    combine_measured_flag(&measured_flag, m);
  }
  *out_sections_measured = measured_flag;
}

// Per-pass state of the main flow. Everything here is released when run returns.
struct run_state {
  efi_loaded_image_protocol* loaded_image = nullptr;
  uint32_t profile = 0;
  pool_ptr<char16_t> cmdline;
  pool_ptr<char> uname;
  located_section sections[UKI_SECTION_COUNT] = {};
  // Stays all zero until a boot secret is derived; wiped at the end in any case.
  uint8_t boot_secret[32] = {};
  iovec initrd_slots[INITRD_SLOT_COUNT] = {};
  initrd_part_list all_initrds;
  initrd_pages_owner initrd_pages;
  int parameters_measured = -1;
  int sections_measured = -1;
  int sysext_measured = -1;
  int confext_measured = -1;
  // Every devicetree the flow installs goes through this one record; the clean-up undoes the last.
  devicetree_install_state devicetree = {};
  // Released after the body of the destructor: the initrd parts name addon blobs until then.
  tofu_context tofu;
  addon_results addons;

  run_state() = default;
  run_state(const run_state&) = delete;
  run_state& operator=(const run_state&) = delete;
  // The clean-up after the kernel returned or could not start, in the order the parts were
  // built on each other: the joined pages, the secret, the part list, the slots, and last the
  // devicetree table as it was before the stub ran.
  ~run_state() {
    initrd_pages.reset();
    memset_internal(boot_secret, 0, sizeof(boot_secret));
    initrd_part_list_free(&all_initrds);
    uname.reset();
    initrd_slots_free(initrd_slots);
    cmdline.reset();
    devicetree_cleanup(&devicetree);
  }
};

static void measure_profile(run_state* state) {
  pool_ptr<char16_t> text{format_alloc("%u", state->profile)};
  bool m = false;
  tpm_log_tagged_event(PCR_KERNEL_PARAMETERS, text.get(), (strlen16(text.get()) + 1) * sizeof(char16_t), TAG_ID_PROFILE,
                       text.get(), &m);
  // The first event of this flag.
  state->parameters_measured = m ? 1 : 0;
}

// A NUL-terminated copy of at most memory_size bytes of a present section, else null.
static pool_ptr<char> pe_section_to_str8(efi_loaded_image_protocol* loaded_image, const located_section& section) {
  if (section.memory_size == 0)
    return {};
  return pool_ptr<char>{xcopy_str8_n(static_cast<const char*>(loaded_image->ImageBase) + section.memory_offset,
                                     static_cast<size_t>(section.memory_size))};
}

// The image's own blob: ".dtbauto" when hardware-ID selection chose one, else ".dtb". Not
// measured here: the section measurement covers it.
static void install_embedded_devicetree(run_state* state) {
  const located_section& auto_dtb = state->sections[UKI_SECTION_DTBAUTO];
  const located_section& dtb = auto_dtb.memory_size != 0 ? auto_dtb : state->sections[UKI_SECTION_DTB];
  if (dtb.memory_size == 0)
    return;
  const auto* blob = static_cast<const uint8_t*>(state->loaded_image->ImageBase) + dtb.memory_offset;
  efi_status s = devicetree_install_from_memory(&state->devicetree, blob, static_cast<size_t>(dtb.memory_size));
  if (s != EFI_SUCCESS)
    log_error(s, "Error loading embedded devicetree, ignoring: %m");
}

void install_addon_devicetrees(devicetree_install_state* devicetree, const addon_results* addons,
                               int* parameters_measured) {
  for (size_t i = 0; i < addons->n_dt_addons; i++) {
    const named_addon& addon = addons->dt_addons[i];
    efi_status s = devicetree_install_from_memory(devicetree, addon.blob.iov_base, addon.blob.iov_len);
    if (s != EFI_SUCCESS) {
      log_error(s, "Error loading addon devicetree, ignoring: %m");
      continue;
    }
    bool m = false;
    s = tpm_log_tagged_event(PCR_KERNEL_PARAMETERS, addon.blob.iov_base, addon.blob.iov_len, TAG_ID_DTB_ADDON,
                             addon.filename, &m);
    if (s != EFI_SUCCESS) {
      log_error(s, "Unable to extend PCR %i with DTB addon '%ls': %m", static_cast<int>(PCR_KERNEL_PARAMETERS),
                addon.filename);
      return;
    }
    combine_measured_flag(parameters_measured, m);
  }
}

efi_status run(efi_handle stub_image) {
  run_state state;
  log_set_max_level_from_smbios();

  efi_status s =
      BS->HandleProtocol(stub_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&state.loaded_image));
  if (s != EFI_SUCCESS)
    return log_error(s, "Error getting a LoadedImageProtocol handle: %m");

  process_arguments(stub_image, state.loaded_image, &state.profile, &state.cmdline);

  s = find_sections(state.loaded_image, state.profile, state.sections);
  if (s != EFI_SUCCESS)
    return s;

  if (state.profile != 0)
    measure_profile(&state);
  measure_sections(state.loaded_image, state.sections, &state.sections_measured);

  const located_section& splash = state.sections[UKI_SECTION_SPLASH];
  // A splash that cannot be shown never stops the boot.
  if (splash.memory_size != 0)
    (void)graphics_splash(static_cast<const uint8_t*>(state.loaded_image->ImageBase) + splash.memory_offset,
                          static_cast<size_t>(splash.memory_size));
  refresh_random_seed(state.loaded_image);
  // Best-effort: on any failure the secret stays all zero and no archive carries it.
  (void)prepare_boot_secret(state.loaded_image, state.sections[UKI_SECTION_OSREL], state.boot_secret);
  state.uname = pe_section_to_str8(state.loaded_image, state.sections[UKI_SECTION_UNAME]);

  settle_command_line(state.loaded_image, state.sections, &state.cmdline, &state.parameters_measured);

  const located_section& profile = state.sections[UKI_SECTION_PROFILE];
  std::span<const uint8_t> profile_text;
  if (profile.memory_size != 0)
    profile_text = {static_cast<const uint8_t*>(state.loaded_image->ImageBase) + profile.memory_offset,
                    static_cast<size_t>(profile.memory_size)};
  tofu_setup(state.loaded_image, profile_text, &state.tofu);
  if (state.tofu.state == TOFU_STATE_ENROLLING)
    enroll_all_addons(stub_image, state.loaded_image, state.uname.get(), &state.tofu);
  load_all_addons(stub_image, state.loaded_image, state.uname.get(), &state.tofu, &state.parameters_measured,
                  &state.addons);
  tofu_publish(&state.tofu);

  cmdline_append_extras(state.addons.cmdline_addons.get(), &state.cmdline, &state.parameters_measured);

  export_common_variables(state.loaded_image);
  export_stub_variables(state.loaded_image, state.profile);
  measure_smbios();
  install_embedded_devicetree(&state);
  install_addon_devicetrees(&state.devicetree, &state.addons, &state.parameters_measured);

  acquire_previous_initrd(&state.initrd_slots[INITRD_SLOT_PREVIOUS]);
  generate_sidecar_initrds(state.loaded_image, state.initrd_slots, &state.parameters_measured, &state.sysext_measured,
                           &state.confext_measured);
  generate_embedded_initrds(state.loaded_image, state.sections, state.initrd_slots);
  generate_boot_secret_initrd(state.boot_secret, state.initrd_slots);
  lookup_embedded_initrds(state.loaded_image, state.sections, state.initrd_slots);
  measure_and_append_ucode_addons(&state.all_initrds, &state.addons, &state.parameters_measured);
  initrd_collect_slots(state.initrd_slots, &state.all_initrds);
  measure_and_append_initrd_addons(&state.all_initrds, &state.addons, &state.parameters_measured);
  iovec initrd{};
  s = initrd_join(&state.all_initrds, state.initrd_slots, &state.parameters_measured, &state.sysext_measured,
                  &state.confext_measured, &state.initrd_pages, &initrd);
  // Only a size overflow fails here, and it is not worth a message of its own.
  if (s != EFI_SUCCESS)
    return s;
  // After the join: it measures the archives it hands over.
  initrd_export_pcr_variables(state.sections_measured, state.parameters_measured, state.sysext_measured,
                              state.confext_measured);

  const located_section& kivar = state.sections[UKI_SECTION_KIVAR];
  iovec kernel{static_cast<uint8_t*>(state.loaded_image->ImageBase) + kivar.memory_offset,
               static_cast<size_t>(kivar.memory_size)};
  // A kernel leaving through Exit never comes back here: the secret is wiped on its way out.
  exit_guard_set_secret(state.boot_secret);
  s = kivar_exec(stub_image, state.cmdline.get(), kernel, initrd);
  exit_guard_set_secret({});

  // The kernel could not start, or returned.
  console_switch_mode(EfiConsoleControlScreenText);
  return s;
}

__attribute__((no_stack_protector)) efi_status EFIAPI stub_pe_entry(efi_handle image, efi_system_table* system_table) {
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;
  ST = system_table;

  stack_canary_init();
  efi_status status = run(image);
  message_pause();
  return status;
}
