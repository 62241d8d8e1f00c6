#include "src/boot/tofu.h"

#include <utility>

#include "platform/efi/protocol/shim-lock.h"
#include "platform/efi/runtime-services.h"
#include "src/boot/addon-files.h"
#include "src/boot/console.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/efi-file.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/pe.h"
#include "src/boot/revocation.h"
#include "src/boot/secure-boot.h"
#include "src/fundamental/sha256.h"

tofu_key_inputs tofu_key_inputs_state;

// The vendor of the firmware's signature databases, "dbx" among them.
static constexpr efi_guid DBX_VENDOR_GUID = {
    0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};

static constexpr uint8_t TOFU_MAGIC[4] = {'T', 'O', 'F', 'U'};
// 2 s in the timer's 100 ns units.
static constexpr uint64_t KEY_WAIT_TIMEOUT = 20'000'000;
static constexpr size_t WATCHDOG_SECONDS = 300;
static constexpr uint64_t WATCHDOG_CODE = 0x10000;

static bool token_char_valid(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

pool_ptr<char> profile_tofu_token(const char* text, size_t size) {
  if (!text || size == 0)
    return {};
  pool_ptr<char> copy{xcopy_str8_n(text, size)};
  pool_ptr<char> token;
  size_t pos = 0;
  char* key = nullptr;
  char* value = nullptr;
  while (line_get_key_value(copy.get(), &pos, &key, &value)) {
    if (compare_str8(key, "TOFU", SIZE_MAX) != 0)
      continue;
    token.reset(value && *value ? xcopy_str8_n(value, SIZE_MAX) : nullptr);
  }
  if (!token)
    return {};

  size_t length = strlen8(token.get());
  bool valid = length >= 1 && length <= TOFU_TOKEN_MAX;
  for (size_t i = 0; valid && i < length; i++)
    valid = token_char_valid(token.get()[i]);
  if (!valid) {
    log_error(EFI_INVALID_PARAMETER,
              "TOFU= token of the UKI profile must consist of 1..%u letters, digits, '.', '_' and '-', ignoring: %s",
              static_cast<unsigned>(TOFU_TOKEN_MAX), token.get());
    return {};
  }
  return token;
}

static void read_list(const efi_guid* vendor, const char16_t* name, pool_ptr<uint8_t>* out_data, size_t* out_size) {
  pool_ptr<uint8_t> data;
  size_t size = 0;
  if (efivar_read_raw(vendor, name, nullptr, &data, &size) != EFI_SUCCESS)
    return;
  *out_data = std::move(data);
  *out_size = *out_data ? size : 0;
}

void tofu_setup(efi_loaded_image_protocol* loaded_image, std::span<const uint8_t> profile, tofu_context* c) {
  stub_assert(loaded_image);
  stub_assert(c);
  c->token = profile_tofu_token(reinterpret_cast<const char*>(profile.data()), profile.size());
  if (!c->token)
    return;
  if (!secure_boot_active()) {
    log_debug(EFI_SUCCESS, "Secure Boot is disabled, not trusting addons on first use.");
    return;
  }
  c->variable.reset(format_alloc("StubTofuRecord-%s", c->token.get()));
  read_list(&DBX_VENDOR_GUID, u"dbx", &c->dbx, &c->dbx_size);
  read_list(&SHIM_LOCK_PROTOCOL_GUID, u"MokListX", &c->moklistx, &c->moklistx_size);

  efi_status s = read_record(c);
  if (s == EFI_NOT_FOUND) {
    log_debug(EFI_SUCCESS, "No TOFU record for token '%s' yet, enrolling unsigned addons on this boot.",
              c->token.get());
    c->state = TOFU_STATE_ENROLLING;
  } else if (s != EFI_SUCCESS) {
    c->hashes.reset();
    c->n_hashes = 0;
    c->state = TOFU_STATE_DAMAGED;
  } else {
    log_debug(EFI_SUCCESS, "TOFU record for token '%s' lists %zu addons.", c->token.get(), c->n_hashes);
    c->state = TOFU_STATE_VERIFIED;
  }
}

efi_status read_record(tofu_context* c) {
  stub_assert(c);
  stub_assert_text(c->variable, "c->variable");
  stub_assert_text(c->token, "c->token");

  uint32_t attributes = 0;
  pool_ptr<uint8_t> data;
  size_t size = 0;
  efi_status s = efivar_read_raw(&LOADER_VENDOR_GUID, c->variable.get(), &attributes, &data, &size);
  if (s == EFI_NOT_FOUND)
    return s;
  if (s != EFI_SUCCESS)
    return log_error(s, "Failed to read TOFU record EFI variable, not trusting any unsigned addon: %m");
  constexpr uint32_t access = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if ((attributes & access) != TOFU_RECORD_ATTRIBUTES)
    return log_error(EFI_PROTOCOL_ERROR,
                     "TOFU record EFI variable has unexpected attributes, not trusting any unsigned addon.");
  if (size < TOFU_RECORD_HEADER_SIZE)
    return log_error(EFI_PROTOCOL_ERROR, "TOFU record EFI variable is too short, not trusting any unsigned addon.");
  const uint8_t* bytes = data.get();
  if (memcmp_internal(bytes, TOFU_MAGIC, sizeof(TOFU_MAGIC)) != 0 || bytes[4] != TOFU_RECORD_VERSION)
    return log_error(EFI_PROTOCOL_ERROR,
                     "TOFU record EFI variable has unexpected magic or version, not trusting any unsigned addon.");
  if (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0)
    return log_error(EFI_PROTOCOL_ERROR,
                     "TOFU record EFI variable has unexpected flags, not trusting any unsigned addon.");
  size_t digests = size - TOFU_RECORD_HEADER_SIZE;
  if (digests % TOFU_DIGEST_SIZE != 0 || digests > TOFU_HASHES_MAX * TOFU_DIGEST_SIZE)
    return log_error(EFI_PROTOCOL_ERROR,
                     "TOFU record EFI variable has unexpected size, not trusting any unsigned addon.");

  c->n_hashes = digests / TOFU_DIGEST_SIZE;
  c->hashes.reset();
  if (c->n_hashes > 0) {
    c->hashes.reset(static_cast<uint8_t*>(xmalloc(digests)));
    memcpy_internal(c->hashes.get(), bytes + TOFU_RECORD_HEADER_SIZE, digests);
  }
  return EFI_SUCCESS;
}

efi_status write_record(tofu_context* c) {
  stub_assert(c);
  stub_assert_text(c->variable, "c->variable");
  stub_assert_text(c->token, "c->token");
  stub_assert_text(c->hashes || c->n_hashes == 0, "c->hashes || c->n_hashes == 0");
  size_t size = TOFU_RECORD_HEADER_SIZE + c->n_hashes * TOFU_DIGEST_SIZE;
  pool_ptr<uint8_t> record{static_cast<uint8_t*>(xmalloc(size))};
  memset_internal(record.get(), 0, TOFU_RECORD_HEADER_SIZE);
  memcpy_internal(record.get(), TOFU_MAGIC, sizeof(TOFU_MAGIC));
  record.get()[4] = TOFU_RECORD_VERSION;
  if (c->n_hashes > 0)
    memcpy_internal(record.get() + TOFU_RECORD_HEADER_SIZE, c->hashes.get(), c->n_hashes * TOFU_DIGEST_SIZE);
  return efivar_set_raw(&LOADER_VENDOR_GUID, c->variable.get(), record.get(), size, TOFU_RECORD_ATTRIBUTES);
}

void enroll_addons_dir(efi_file_protocol* root, const char16_t* directory, const char* uname, tofu_context* c) {
  stub_assert(root);
  stub_assert(c);
  addon_name_list list;
  if (load_addons_from_dir(root, directory, &list) != EFI_SUCCESS) {
    c->incomplete_scan = true;
    return;
  }
  sort_pointer_array(reinterpret_cast<void**>(list.names), list.count, addon_filename_compare);

  for (size_t i = 0; i < list.count; i++) {
    pool_ptr<char16_t> path{format_alloc("%ls\\%ls", directory, list.names[i])};
    pool_ptr<char> file;
    size_t size = 0;
    efi_status s = addon_file_read(root, path.get(), &file, &size);
    if (s == EFI_BAD_BUFFER_SIZE) {
      c->incomplete_scan = true;
      continue;
    }
    if (s != EFI_SUCCESS) {
      log_error(s, "Failed to read '%ls': %m", path.get());
      c->incomplete_scan = true;
      continue;
    }
    std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(file.get()), size};
    bool has_signature = false;
    if (pe_buffer_has_signature(bytes, &has_signature) != EFI_SUCCESS || has_signature)
      continue;
    located_section sections[UKI_SECTION_COUNT] = {};
    if (pe_buffer_locate_sections(bytes, sections) != EFI_SUCCESS)
      continue;
    if (!addon_is_usable(sections, bytes.data(), size, /*is_file_buffer=*/true, uname, path.get(), LOG_DEBUG))
      continue;
    tofu_enroll(c, file.get(), size, path.get());
  }
}

void enroll_all_addons(efi_handle stub_image, efi_loaded_image_protocol* loaded_image, const char* uname,
                       tofu_context* c) {
  (void)stub_image;
  stub_assert(loaded_image);
  stub_assert(c);
  file_owner root;
  if (!loaded_image->DeviceHandle) {
    c->no_access = true;
  } else {
    efi_status s = open_volume_root(loaded_image->DeviceHandle, &root);
    if (s == EFI_UNSUPPORTED) {
      c->no_access = true;
    } else if (s != EFI_SUCCESS) {
      log_error(s, "Unable to open root directory, no addons can be trusted on first use: %m");
      c->incomplete_scan = true;
    } else {
      enroll_addons_dir(root.get(), ADDONS_GLOBAL_DIRECTORY, uname, c);
      pool_ptr<char16_t> dir = image_extra_directory(loaded_image->FilePath);
      if (!dir)
        c->no_access = true;
      else
        enroll_addons_dir(root.get(), dir.get(), uname, c);
    }
  }
  if (c->state == TOFU_STATE_ENROLLING)
    tofu_commit(c);
}

static bool revoked(const tofu_context* c, const void* buffer, size_t size, const char16_t* path) {
  return addon_revoked_by_lists(c->dbx.get(), c->dbx_size, c->moklistx.get(), c->moklistx_size, buffer, size, path);
}

static bool hashes_contain(const tofu_context* c, const uint8_t* digest) {
  for (size_t i = 0; i < c->n_hashes; i++)
    if (memcmp_internal(c->hashes.get() + i * TOFU_DIGEST_SIZE, digest, TOFU_DIGEST_SIZE) == 0)
      return true;
  return false;
}

void tofu_enroll(tofu_context* c, const void* buffer, size_t size, const char16_t* path) {
  stub_assert(c);
  stub_assert_text(buffer || size == 0, "buffer || size == 0");
  stub_assert(path);
  if (c->state != TOFU_STATE_ENROLLING)
    return;
  if (revoked(c, buffer, size, path))
    return;

  uint8_t digest[TOFU_DIGEST_SIZE];
  sha256_hash_buffer(buffer, size, digest);
  if (hashes_contain(c, digest))
    return;
  if (c->n_hashes >= TOFU_HASHES_MAX) {
    log_error(EFI_OUT_OF_RESOURCES, "Too many unsigned addons to trust on first use, not trusting '%ls'.", path);
    return;
  }
  size_t old_bytes = c->n_hashes * TOFU_DIGEST_SIZE;
  c->hashes.reset(static_cast<uint8_t*>(xrealloc(c->hashes.release(), old_bytes, old_bytes + TOFU_DIGEST_SIZE)));
  memcpy_internal(c->hashes.get() + old_bytes, digest, TOFU_DIGEST_SIZE);
  c->n_hashes++;

  console_switch_mode(EfiConsoleControlScreenText);
  pool_ptr<char16_t> hex{hex_string_of_bytes(digest, 8)};
  console_printf("Found unsigned addon '%ls' to trust on first use (SHA256 %ls...).\n", path, hex.get());
}

void tofu_commit(tofu_context* c) {
  stub_assert(c);
  if (c->incomplete_scan)
    log_error(EFI_SUCCESS,
              "Could not look at every addon, addons not seen on this boot are never trusted on first use.");
  else if (c->no_access)
    log_info(EFI_SUCCESS,
             "Boot loader provides no access to all addon directories, addons not seen on this boot are never "
             "trusted on first use.");

  efi_status s = write_record(c);
  if (s != EFI_SUCCESS) {
    log_error(s, "Failed to write TOFU record, not trusting any unsigned addon on this boot: %m");
    c->hashes.reset();
    c->n_hashes = 0;
    c->state = TOFU_STATE_INCOMPLETE;
    return;
  }
  log_debug(EFI_SUCCESS, "Wrote TOFU record for token '%s' with %zu addons.", c->token.get(), c->n_hashes);
  c->state = TOFU_STATE_ENROLLED;
  if (c->n_hashes > 0) {
    console_printf("Trusting %zu unsigned addon(s) on first use from now on.\n", c->n_hashes);
    console_key_read();
  }
}

// An instance that cannot answer CheckEvent is of no use to wait on.
static efi_simple_text_input_ex_protocol* usable_input_ex(efi_simple_text_input_ex_protocol* input) {
  if (input && BS->CheckEvent(input->WaitForKeyEx) == EFI_INVALID_PARAMETER)
    return nullptr;
  return input;
}

static void choose_key_inputs() {
  tofu_key_inputs& k = tofu_key_inputs_state;
  efi_simple_text_input_ex_protocol* extra = nullptr;
  if (BS->LocateProtocol(&EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&extra)) !=
      EFI_SUCCESS)
    extra = nullptr;
  efi_simple_text_input_ex_protocol* console = nullptr;
  if (!ST->ConsoleInHandle || BS->HandleProtocol(ST->ConsoleInHandle, &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID,
                                                 reinterpret_cast<void**>(&console)) != EFI_SUCCESS)
    console = nullptr;
  k.extra_input_ex = usable_input_ex(extra);
  k.console_input_ex = usable_input_ex(console);
  if (k.extra_input_ex == k.console_input_ex)
    k.extra_input_ex = nullptr;
  k.key_inputs_chosen = true;
}

void console_key_read() {
  tofu_key_inputs& k = tofu_key_inputs_state;
  if (!k.key_inputs_chosen)
    choose_key_inputs();

  efi_event timer = nullptr;
  efi_status s = BS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (s != EFI_SUCCESS) {
    log_error(s, "Error creating timer event: %m");
    return;
  }
  efi_event events[3] = {timer, nullptr, nullptr};
  size_t n_events = 1;
  if (k.console_input_ex)
    events[n_events++] = k.console_input_ex->WaitForKeyEx;
  else if (ST->ConIn)
    events[n_events++] = ST->ConIn->WaitForKey;
  if (k.extra_input_ex)
    events[n_events++] = k.extra_input_ex->WaitForKeyEx;

  s = BS->SetTimer(timer, TimerRelative, KEY_WAIT_TIMEOUT);
  if (s != EFI_SUCCESS) {
    log_error(s, "Error arming timer event: %m");
    BS->CloseEvent(timer);
    return;
  }
  BS->SetWatchdogTimer(WATCHDOG_SECONDS, WATCHDOG_CODE, 0, nullptr);
  size_t index = 0;
  s = BS->WaitForEvent(n_events, events, &index);
  BS->SetWatchdogTimer(WATCHDOG_SECONDS, WATCHDOG_CODE, 0, nullptr);
  if (s != EFI_SUCCESS)
    log_error(s, "Error waiting for events: %m");

  if (s == EFI_SUCCESS && index != 0) {
    if (k.extra_input_ex && BS->CheckEvent(k.extra_input_ex->WaitForKeyEx) == EFI_SUCCESS) {
      k.console_input_ex = k.extra_input_ex;
      k.extra_input_ex = nullptr;
    }
    if (k.console_input_ex) {
      efi_key_data key{};
      k.console_input_ex->ReadKeyStrokeEx(k.console_input_ex, &key);
    } else if (ST->ConIn && BS->CheckEvent(ST->ConIn->WaitForKey) == EFI_SUCCESS) {
      efi_input_key key{};
      ST->ConIn->ReadKeyStroke(ST->ConIn, &key);
    }
  }
  BS->CloseEvent(timer);
}

bool tofu_check(tofu_context* c, const void* buffer, size_t size, const char16_t* path) {
  stub_assert(c);
  stub_assert_text(buffer || size == 0, "buffer || size == 0");
  if (c->state != TOFU_STATE_ENROLLED && c->state != TOFU_STATE_VERIFIED) {
    log_error(EFI_SECURITY_VIOLATION,
              "Addon '%ls' is not signed, and no addons are trusted on first use on this boot, ignoring.", path);
    return false;
  }
  uint8_t digest[TOFU_DIGEST_SIZE];
  sha256_hash_buffer(buffer, size, digest);
  if (!hashes_contain(c, digest)) {
    log_error(EFI_SECURITY_VIOLATION, "Addon '%ls' is not signed and not trusted on first use, ignoring.", path);
    return false;
  }
  return !revoked(c, buffer, size, path);
}

void tofu_accept(tofu_context* c, const char16_t* path) {
  stub_assert(c);
  stub_assert(path);
  log_debug(EFI_SUCCESS, "Addon '%ls' is not signed, but trusted on first use.", path);
  size_t bytes = (strlen16(path) + 1) * sizeof(char16_t);
  size_t old_size = c->accepted_addons_size;
  size_t new_size = 0;
  stub_assert_text(add_safe(old_size, bytes, &new_size), "ADD_SAFE(&new_size, old_size, bytes)");
  c->accepted_addons.reset(static_cast<uint8_t*>(xrealloc(c->accepted_addons.release(), old_size, new_size)));
  memcpy_internal(c->accepted_addons.get() + old_size, path, bytes);
  c->accepted_addons_size = new_size;
}

// A variable of that name with other attributes (planted by the running system, say) refuses the
// write: it goes, then the write is tried once more. A null value removes the variable.
static void publish_variable(const char16_t* name, const void* data, size_t size) {
  if (size == 0) {
    efivar_set_raw(&LOADER_VENDOR_GUID, name, nullptr, 0, 0);
    return;
  }
  if (efivar_set_raw(&LOADER_VENDOR_GUID, name, data, size, TOFU_PUBLISHED_ATTRIBUTES) == EFI_SUCCESS)
    return;
  uint32_t attributes = 0;
  if (efivar_read_raw(&LOADER_VENDOR_GUID, name, &attributes, nullptr, nullptr) != EFI_SUCCESS ||
      attributes == TOFU_PUBLISHED_ATTRIBUTES)
    return;
  if (efivar_set_raw(&LOADER_VENDOR_GUID, name, nullptr, 0, 0) != EFI_SUCCESS)
    return;
  efivar_set_raw(&LOADER_VENDOR_GUID, name, data, size, TOFU_PUBLISHED_ATTRIBUTES);
}

void tofu_publish(tofu_context* c) {
  stub_assert(c);
  if (c->state == TOFU_STATE_ENROLLING)
    c->state = TOFU_STATE_INCOMPLETE;
  const char16_t* state = tofu_state_names[c->state];
  publish_variable(u"StubTofuState", state, state ? (strlen16(state) + 1) * sizeof(char16_t) : 0);
  publish_variable(u"StubTofuAddons", c->accepted_addons.get(), c->accepted_addons_size);
}
