// Test launcher: started as the removable-media program, it starts the UKI that \launcher.conf
// names with the configured load options (after installing the random-seed table it configures,
// as an earlier boot stage would), then reports on the serial port what the UKI left in
// the TPM (event log and PCR values), one record per line, and leaves QEMU through isa-debug-exit.
//
// It can play a firmware that has a devicetree: "devicetree=<path>" installs that file as the
// devicetree table, and "dt-fixup-room=<n>" offers a fixup protocol that asks for n bytes of
// room when it is given less. Every table is reported just before the start and after the return,
//   LAUNCHER: configuration-table stage=<before|after> guid=<guid> address=0x<16>
// and each fixup call as
//   LAUNCHER: dt-fixup call=<k> fdt=0x<16> buffer-size=<n> flags=<n> status=0x<16>
//
// It can play a boot loader that offers an initrd: "initrd=<path>" serves that file through
// LoadFile2 on the initrd vendor-media path before the UKI starts.
//
// It can play an earlier stage that writes firmware variables: each "variable=<path>" (up to four)
// names a file of {vendor GUID (16 bytes), attributes (u32), name length in UTF-16 units with its
// NUL (u16), the name, the data}; the launcher calls SetVariable with it before the UKI starts
// and reports
//   LAUNCHER: variable-set=0x<status>
//
// "starts=<n>" (1 to 4) loads and starts the UKI n times in the same boot, as a boot menu that is
// returned to does; each later start reports only its load, "starting" and status records.
//
// It can play a running system that left a variable behind: "loader-variable=<name>,<attributes
// in hex>,<value in hex>" writes it under the loader vendor before the UKI starts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/efi/boot-services.h"
#include "platform/efi/device-path.h"
#include "platform/efi/devicetree.h"
#include "platform/efi/initrd-media.h"
#include "platform/efi/protocol/load-file2.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/random-seed-table.h"
#include "platform/efi/status.h"
#include "platform/efi/system-table.h"
#include "test/e2e/programs/program-util.h"

extern const char PROGRAM_TAG[] = "LAUNCHER";

namespace {

constexpr std::u16string_view CONFIG_PATH = u"\\launcher.conf";
constexpr size_t CONFIG_MAX = 4096;
constexpr size_t DEVICETREE_MAX = 64 << 10;
constexpr size_t LOADER_INITRD_MAX = 64 << 10;
constexpr size_t FIXUP_CALLS_MAX = 8;
// Room for tables past the largest size a reader takes, so a test can offer one too large.
constexpr size_t SEED_MAX = 1024;
constexpr size_t VARIABLES_MAX = 4;
constexpr size_t VARIABLE_FILE_MAX = 64 << 10;

constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
// QEMU exits with status value * 2 + 1: 0x21 and 0x23.
constexpr uint8_t EXIT_SUCCESS_CODE = 0x10;
constexpr uint8_t EXIT_FAILURE_CODE = 0x11;

// ---------------------------------------------------------------------------------------------
// Configuration

struct launcher_config {
  // Both UTF-16 with a NUL; the buffers live as long as the launcher, so the UKI can read its
  // options for as long as it runs.
  char16_t image[CONFIG_MAX + 1];
  size_t image_units;
  char16_t options[CONFIG_MAX + 1];
  size_t options_units;
  bool has_options;
  std::string_view image_text;
  std::string_view options_text;
  char16_t devicetree[CONFIG_MAX + 1];
  size_t devicetree_units;
  bool has_devicetree;
  uint64_t fixup_room;
  bool has_fixup;
  uint8_t seed[SEED_MAX];
  size_t seed_size;
  bool has_seed;
  char16_t initrd[CONFIG_MAX + 1];
  size_t initrd_units;
  bool has_initrd;
  uint64_t starts;
  bool has_starts;
  char16_t variables[VARIABLES_MAX][CONFIG_MAX + 1];
  size_t n_variables;
  char16_t variable_name[CONFIG_MAX + 1];
  size_t variable_name_units;
  uint32_t variable_attributes;
  uint8_t variable_value[SEED_MAX];
  size_t variable_size;
  bool has_variable;
};

uint8_t config_bytes[CONFIG_MAX];
launcher_config config;
alignas(8) uint8_t devicetree_bytes[DEVICETREE_MAX];
uint8_t loader_initrd_bytes[LOADER_INITRD_MAX];
alignas(8) uint8_t variable_bytes[VARIABLE_FILE_MAX];
size_t loader_initrd_size;
efi_load_file2_protocol loader_initrd_protocol;
kivar_initrd_media_path loader_initrd_path;

struct fixup_call {
  uint64_t fdt;
  size_t buffer_size;
  uint32_t flags;
  efi_status status;
};
efi_dt_fixup_protocol fixup_protocol;
fixup_call fixup_calls[FIXUP_CALLS_MAX];
size_t fixup_call_count;

// The continuation bytes a UTF-8 lead byte announces; 4 for a byte that cannot lead.
size_t utf8_continuation_bytes(uint8_t lead) {
  if (lead < 0x80)
    return 0;
  if ((lead & 0xe0) == 0xc0)
    return 1;
  if ((lead & 0xf0) == 0xe0)
    return 2;
  if ((lead & 0xf8) == 0xf0)
    return 3;
  return 4;
}

// Strict UTF-8 to UTF-16: overlong forms, surrogates and values past U+10FFFF are refused.
// out has room for text.size() units, which is always enough.
bool utf8_to_utf16(std::string_view text, char16_t* out, size_t* out_units) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<uint8_t>(text[i]);
    size_t extra = utf8_continuation_bytes(lead);
    if (extra > 3 || extra > text.size() - i - 1)
      return false;
    uint32_t value = extra == 0 ? lead : lead & (0x3fu >> extra);
    for (size_t k = 1; k <= extra; k++) {
      auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xc0) != 0x80)
        return false;
      value = value << 6 | (next & 0x3f);
    }
    constexpr uint32_t MINIMUM[] = {0, 0x80, 0x800, 0x10000};
    if (value < MINIMUM[extra] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
      return false;
    if (value >= 0x10000) {
      value -= 0x10000;
      out[n++] = static_cast<char16_t>(0xd800 + (value >> 10));
      out[n++] = static_cast<char16_t>(0xdc00 + (value & 0x3ff));
    } else {
      out[n++] = static_cast<char16_t>(value);
    }
    i += extra + 1;
  }
  out[n] = 0;
  *out_units = n;
  return true;
}

// The whole file at path into buffer; EFI_BAD_BUFFER_SIZE when it does not fit.
efi_status read_file(efi_handle device, const char16_t* path, std::span<uint8_t> buffer, size_t* out_size) {
  efi_simple_file_system_protocol* fs = nullptr;
  efi_status s = BS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&fs));
  if (s != EFI_SUCCESS)
    return s;
  efi_file_protocol* root = nullptr;
  s = fs->OpenVolume(fs, &root);
  if (s != EFI_SUCCESS)
    return s;
  efi_file_protocol* file = nullptr;
  s = root->Open(root, &file, path, EFI_FILE_MODE_READ, 0);
  root->Close(root);
  if (s != EFI_SUCCESS)
    return s;
  size_t total = 0;
  for (;;) {
    // One byte of room more than allowed tells a file that is too long.
    uint8_t scratch[1];
    size_t room = total < buffer.size() ? buffer.size() - total : sizeof(scratch);
    void* target = total < buffer.size() ? static_cast<void*>(buffer.data() + total) : scratch;
    size_t n = room;
    s = file->Read(file, &n, target);
    if (s != EFI_SUCCESS || n == 0)
      break;
    if (total >= buffer.size() || n > room) {
      s = EFI_BAD_BUFFER_SIZE;
      break;
    }
    total += n;
  }
  file->Close(file);
  if (s != EFI_SUCCESS)
    return s;
  *out_size = total;
  return EFI_SUCCESS;
}

bool parse_decimal(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 12)
    return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = value;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Lower-case hex, two digits a byte, at least one byte and at most SEED_MAX.
bool parse_seed(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > SEED_MAX)
    return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_digit(hex[i]);
    int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0)
      return false;
    config.seed[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  config.seed_size = hex.size() / 2;
  return true;
}

// Lower-case hex, two digits a byte, into out (room bytes); *out_size the bytes written.
bool parse_hex_bytes(std::string_view hex, uint8_t* out, size_t room, size_t* out_size) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > room)
    return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_digit(hex[i]);
    int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0)
      return false;
    out[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  *out_size = hex.size() / 2;
  return true;
}

// "<name>,<attributes>,<value>": the name UTF-8, the other two lower-case hex.
bool parse_variable(std::string_view text) {
  size_t first = text.find(',');
  if (first == std::string_view::npos || first == 0)
    return false;
  size_t second = text.find(',', first + 1);
  if (second == std::string_view::npos)
    return false;
  if (!utf8_to_utf16({text.data(), first}, config.variable_name, &config.variable_name_units))
    return false;
  uint8_t attributes[4] = {};
  size_t n = 0;
  std::string_view hex{text.data() + first + 1, second - first - 1};
  if (hex.size() != 8 || !parse_hex_bytes(hex, attributes, sizeof(attributes), &n))
    return false;
  config.variable_attributes = static_cast<uint32_t>(attributes[0]) << 24 | static_cast<uint32_t>(attributes[1]) << 16 |
                               static_cast<uint32_t>(attributes[2]) << 8 | attributes[3];
  return parse_hex_bytes({text.data() + second + 1, text.size() - second - 1}, config.variable_value, SEED_MAX,
                         &config.variable_size);
}

bool parse_config(std::string_view text) {
  bool have_image = false;
  while (!text.empty()) {
    // No substr: its range check would need the library's exception code.
    size_t end = text.find('\n');
    size_t length = end == std::string_view::npos ? text.size() : end;
    std::string_view line{text.data(), length};
    text.remove_prefix(end == std::string_view::npos ? length : length + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#')
      continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return report_error("config-line-without-equals", EFI_INVALID_PARAMETER);
    std::string_view key{line.data(), equals};
    std::string_view value{line.data() + equals + 1, line.size() - equals - 1};
    if (key == "image" && !have_image) {
      if (value.empty() || value.front() != '\\' || !utf8_to_utf16(value, config.image, &config.image_units))
        return report_error("config-bad-image", EFI_INVALID_PARAMETER);
      config.image_text = value;
      have_image = true;
    } else if (key == "options" && !config.has_options) {
      if (!utf8_to_utf16(value, config.options, &config.options_units))
        return report_error("config-bad-options", EFI_INVALID_PARAMETER);
      config.options_text = value;
      config.has_options = true;
    } else if (key == "devicetree" && !config.has_devicetree) {
      if (value.empty() || value.front() != '\\' || !utf8_to_utf16(value, config.devicetree, &config.devicetree_units))
        return report_error("config-bad-devicetree", EFI_INVALID_PARAMETER);
      config.has_devicetree = true;
    } else if (key == "initrd" && !config.has_initrd) {
      if (value.empty() || value.front() != '\\' || !utf8_to_utf16(value, config.initrd, &config.initrd_units))
        return report_error("config-bad-initrd", EFI_INVALID_PARAMETER);
      config.has_initrd = true;
    } else if (key == "dt-fixup-room" && !config.has_fixup) {
      if (!parse_decimal(value, &config.fixup_room))
        return report_error("config-bad-dt-fixup-room", EFI_INVALID_PARAMETER);
      config.has_fixup = true;
    } else if (key == "loader-variable" && !config.has_variable) {
      if (!parse_variable(value))
        return report_error("config-bad-loader-variable", EFI_INVALID_PARAMETER);
      config.has_variable = true;
    } else if (key == "seed" && !config.has_seed) {
      if (!parse_seed(value))
        return report_error("config-bad-seed", EFI_INVALID_PARAMETER);
      config.has_seed = true;
    } else if (key == "variable" && config.n_variables < VARIABLES_MAX) {
      size_t units = 0;
      if (value.empty() || value.front() != '\\' || !utf8_to_utf16(value, config.variables[config.n_variables], &units))
        return report_error("config-bad-variable", EFI_INVALID_PARAMETER);
      config.n_variables++;
    } else if (key == "starts" && !config.has_starts) {
      if (!parse_decimal(value, &config.starts) || config.starts < 1 || config.starts > 4)
        return report_error("config-bad-starts", EFI_INVALID_PARAMETER);
      config.has_starts = true;
    } else {
      // Unknown and repeated keys are typos in a test, not something to pass over.
      return report_error("config-bad-key", EFI_INVALID_PARAMETER);
    }
  }
  if (!have_image)
    return report_error("config-no-image", EFI_NOT_FOUND);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Starting the UKI

// Whether a LoadFile2 handle sits exactly on the initrd vendor-media path (the rest of the path is
// the end node), as a kernel would look for one: what a stub that returned must have withdrawn.
bool initrd_registered() {
  kivar_initrd_media_path media = KIVAR_INITRD_MEDIA;
  auto* remaining = reinterpret_cast<efi_device_path_protocol*>(&media);
  efi_handle handle = nullptr;
  efi_status s = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle);
  return s == EFI_SUCCESS && remaining->Type == END_DEVICE_PATH_TYPE &&
         remaining->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// How many handles carry a LoadFile2: one the image left behind may no longer be found by its
// path (the path lay in the image's freed memory), but its handle stays.
size_t load_file2_handles() {
  size_t n = 0;
  efi_handle* handles = nullptr;
  if (BS->LocateHandleBuffer(ByProtocol, &EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr, &n, &handles) != EFI_SUCCESS)
    return 0;
  BS->FreePool(handles);
  return n;
}

// The fixup a firmware offers for the devicetree it hands on: it needs config.fixup_room bytes.
efi_status EFIAPI fixup(efi_dt_fixup_protocol*, void* fdt, size_t* buffer_size, uint32_t flags) {
  efi_status s = EFI_SUCCESS;
  if (!fdt || !buffer_size)
    s = EFI_INVALID_PARAMETER;
  else if (*buffer_size < config.fixup_room)
    s = EFI_BUFFER_TOO_SMALL;
  if (fixup_call_count < FIXUP_CALLS_MAX)
    fixup_calls[fixup_call_count] = {reinterpret_cast<uintptr_t>(fdt), buffer_size ? *buffer_size : 0, flags, s};
  fixup_call_count++;
  if (s == EFI_BUFFER_TOO_SMALL)
    *buffer_size = config.fixup_room;
  return s;
}

// The boot loader's initrd, served as a kernel asks for it: the size first, then the bytes.
efi_status EFIAPI loader_initrd_load(efi_load_file2_protocol*, efi_device_path_protocol*, bool boot_policy,
                                     size_t* buffer_size, void* buffer) {
  if (!buffer_size)
    return EFI_INVALID_PARAMETER;
  if (boot_policy)
    return EFI_UNSUPPORTED;
  if (!buffer || *buffer_size < loader_initrd_size) {
    *buffer_size = loader_initrd_size;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < loader_initrd_size; i++)
    static_cast<uint8_t*>(buffer)[i] = loader_initrd_bytes[i];
  *buffer_size = loader_initrd_size;
  return EFI_SUCCESS;
}

// What a boot loader that offers an initrd has done before the UKI starts.
bool play_initrd_loader(efi_handle device) {
  if (!config.has_initrd)
    return true;
  efi_status s = read_file(device, config.initrd, loader_initrd_bytes, &loader_initrd_size);
  if (s != EFI_SUCCESS)
    return report_error("initrd-read", s);
  // Set here, not in initialisers: a static holding a pointer would need a relocation.
  loader_initrd_protocol.LoadFile = loader_initrd_load;
  loader_initrd_path = KIVAR_INITRD_MEDIA;
  efi_handle handle = nullptr;
  s = BS->InstallMultipleProtocolInterfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &loader_initrd_path,
                                            &EFI_LOAD_FILE2_PROTOCOL_GUID, &loader_initrd_protocol, nullptr);
  if (s != EFI_SUCCESS)
    return report_error("initrd-install", s);
  return true;
}

// What a firmware with a devicetree has before the UKI starts.
bool play_devicetree_firmware(efi_handle device) {
  if (config.has_devicetree) {
    size_t size = 0;
    efi_status s = read_file(device, config.devicetree, devicetree_bytes, &size);
    if (s != EFI_SUCCESS)
      return report_error("devicetree-read", s);
    s = BS->InstallConfigurationTable(&DEVICETREE_TABLE_GUID, devicetree_bytes);
    if (s != EFI_SUCCESS)
      return report_error("devicetree-install", s);
  }
  if (config.has_fixup) {
    // Set here, not in an initialiser: a static holding a pointer would need a relocation.
    fixup_protocol.Revision = 0x00010000;
    fixup_protocol.Fixup = fixup;
    efi_handle handle = nullptr;
    efi_status s =
        BS->InstallProtocolInterface(&handle, &EFI_DT_FIXUP_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &fixup_protocol);
    if (s != EFI_SUCCESS)
      return report_error("dt-fixup-install", s);
  }
  return true;
}

void report_configuration_tables(std::string_view stage) {
  for (size_t i = 0; i < ST->NumberOfTableEntries; i++) {
    put("LAUNCHER: configuration-table stage=");
    put(stage);
    put(" guid=");
    put_guid(ST->ConfigurationTable[i].VendorGuid);
    put(" address=");
    put_hex_number(reinterpret_cast<uintptr_t>(ST->ConfigurationTable[i].VendorTable), 16);
    end_line();
  }
}

void report_fixup_calls() {
  for (size_t k = 0; k < fixup_call_count && k < FIXUP_CALLS_MAX; k++) {
    put("LAUNCHER: dt-fixup call=");
    put_decimal(k);
    put(" fdt=");
    put_hex_number(fixup_calls[k].fdt, 16);
    put(" buffer-size=");
    put_decimal(fixup_calls[k].buffer_size);
    put(" flags=");
    put_decimal(fixup_calls[k].flags);
    put(" ");
    put_status_field("status", fixup_calls[k].status);
    end_line();
  }
  if (fixup_call_count > FIXUP_CALLS_MAX)
    report_error("dt-fixup-calls", EFI_BUFFER_TOO_SMALL);
}

// The configured seed as the random-seed table, in memory that outlives boot services as the
// stub's own table does; left installed for the UKI.
bool install_seed_table() {
  void* buffer = nullptr;
  efi_status s = BS->AllocatePool(EfiACPIReclaimMemory, sizeof(random_seed_table) + config.seed_size, &buffer);
  if (s != EFI_SUCCESS)
    return report_error("seed-table-allocate", s);
  auto* table = static_cast<random_seed_table*>(buffer);
  table->size = static_cast<uint32_t>(config.seed_size);
  memcpy(table->seed, config.seed, config.seed_size);
  s = BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, table);
  if (s != EFI_SUCCESS) {
    BS->FreePool(buffer);
    return report_error("seed-table-install", s);
  }
  // A boot loader that hands over a seed table has refreshed the seed itself, and says so with
  // bit 6 of a volatile "LoaderFeatures": the UKI then derives from this very table.
  constexpr efi_guid LOADER_VENDOR = {0x4a67b082, 0x0a4c, 0x41cf, {0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f}};
  constexpr uint64_t FEATURE_RANDOM_SEED_REFRESHED = 1 << 6;
  uint64_t features = FEATURE_RANDOM_SEED_REFRESHED;
  s = ST->RuntimeServices->SetVariable(u"LoaderFeatures", &LOADER_VENDOR,
                                       EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(features),
                                       &features);
  if (s != EFI_SUCCESS)
    return report_error("loader-features", s);
  put("LAUNCHER: seed-table=");
  put_decimal(config.seed_size);
  end_line();
  return true;
}

// What an earlier stage wrote to the firmware's variables; a refused write is a result to report.
bool set_variables(efi_handle device) {
  constexpr size_t HEAD = sizeof(efi_guid) + sizeof(uint32_t) + sizeof(uint16_t);
  for (size_t i = 0; i < config.n_variables; i++) {
    size_t size = 0;
    efi_status s = read_file(device, config.variables[i], variable_bytes, &size);
    if (s != EFI_SUCCESS)
      return report_error("variable-read", s);
    efi_guid vendor;
    uint32_t attributes = 0;
    uint16_t name_units = 0;
    if (size < HEAD)
      return report_error("variable-file", EFI_BAD_BUFFER_SIZE);
    memcpy(&vendor, variable_bytes, sizeof vendor);
    memcpy(&attributes, variable_bytes + sizeof vendor, sizeof attributes);
    memcpy(&name_units, variable_bytes + sizeof vendor + sizeof attributes, sizeof name_units);
    const size_t name_size = size_t{name_units} * sizeof(char16_t);
    // The name is read in place: HEAD is even, so it lies at a 2-byte boundary.
    const auto* name = reinterpret_cast<const char16_t*>(variable_bytes + HEAD);
    if (name_units == 0 || size - HEAD < name_size || name[name_units - 1] != 0)
      return report_error("variable-file", EFI_BAD_BUFFER_SIZE);
    s = ST->RuntimeServices->SetVariable(name, &vendor, attributes, size - HEAD - name_size,
                                         variable_bytes + HEAD + name_size);
    put("LAUNCHER: ");
    put_status_field("variable-set", s);
    end_line();
  }
  return true;
}

// Returns false on faults of the launcher; a UKI that is refused or fails is a result to report.
// Starts the loaded image and reports "starting", its status and, when asked, its exit data.
void start_and_report(efi_handle child, bool report_exit_data) {
  put("LAUNCHER: starting");
  end_line();
  size_t exit_data_size = 0;
  char16_t* exit_data = nullptr;
  efi_status status = BS->StartImage(child, &exit_data_size, &exit_data);
  // The image's last console text may not have ended its line.
  if (ST->ConOut && ST->ConOut->Mode && ST->ConOut->Mode->CursorColumn > 0)
    end_line();
  put("LAUNCHER: ");
  put_status_field("status", status);
  end_line();
  if (!exit_data)
    return;
  if (report_exit_data) {
    put("LAUNCHER: exit-data=");
    put_hex({reinterpret_cast<const uint8_t*>(exit_data), exit_data_size});
    end_line();
  }
  BS->FreePool(exit_data);
}

bool launch(efi_handle self) {
  efi_loaded_image_protocol* own = nullptr;
  efi_status s = BS->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&own));
  if (s != EFI_SUCCESS)
    return report_error("own-loaded-image", s);
  size_t size = 0;
  s = read_file(own->DeviceHandle, CONFIG_PATH.data(), config_bytes, &size);
  if (s != EFI_SUCCESS)
    return report_error("config-read", s);
  if (!parse_config({reinterpret_cast<const char*>(config_bytes), size}))
    return false;

  put("LAUNCHER: image=");
  put(config.image_text);
  end_line();
  std::span<const uint8_t> load_options{reinterpret_cast<const uint8_t*>(config.options),
                                        (config.options_units + 1) * sizeof(char16_t)};
  if (config.has_options) {
    put("LAUNCHER: options=");
    put_hex({reinterpret_cast<const uint8_t*>(config.options_text.data()), config.options_text.size()});
    end_line();
    put("LAUNCHER: load-options=");
    put_hex(load_options);
    end_line();
  }
  if (config.has_seed && !install_seed_table())
    return false;
  if (!set_variables(own->DeviceHandle))
    return false;
  if (config.has_variable) {
    constexpr efi_guid LOADER_VENDOR = {0x4a67b082, 0x0a4c, 0x41cf, {0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f}};
    s = ST->RuntimeServices->SetVariable(config.variable_name, &LOADER_VENDOR, config.variable_attributes,
                                         config.variable_size, config.variable_value);
    if (s != EFI_SUCCESS)
      return report_error("loader-variable", s);
  }

  efi_device_path_protocol* path = nullptr;
  s = build_image_path(own->DeviceHandle, {config.image, config.image_units}, &path);
  if (s != EFI_SUCCESS)
    return report_error("image-path", s);
  efi_handle child = nullptr;
  // From a device path, not a buffer: the firmware then applies its Secure Boot policy.
  s = BS->LoadImage(false, self, path, nullptr, 0, &child);
  put("LAUNCHER: ");
  put_status_field("load", s);
  end_line();
  bool ok = true;
  if (s == EFI_SUCCESS) {
    efi_loaded_image_protocol* loaded = nullptr;
    efi_status ls = BS->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&loaded));
    if (ls != EFI_SUCCESS) {
      ok = report_error("child-loaded-image", ls);
      BS->UnloadImage(child);
    } else {
      if (config.has_options) {
        loaded->LoadOptions = config.options;
        loaded->LoadOptionsSize = static_cast<uint32_t>(load_options.size());
      }
      const bool played = play_devicetree_firmware(own->DeviceHandle) && play_initrd_loader(own->DeviceHandle);
      ok = played;
      report_configuration_tables("before");
      put("LAUNCHER: load-file2-handles-before=");
      put_decimal(load_file2_handles());
      end_line();
      start_and_report(child, true);
      put("LAUNCHER: initrd-registered=");
      put(initrd_registered() ? "1" : "0");
      end_line();
      put("LAUNCHER: load-file2-handles-after=");
      put_decimal(load_file2_handles());
      end_line();
      report_configuration_tables("after");
      report_fixup_calls();
    }
  } else if (s == EFI_SECURITY_VIOLATION && child) {
    // Loaded but not allowed to start: the handle exists and is ours to unload.
    BS->UnloadImage(child);
  }
  BS->FreePool(path);
  return ok;
}

// One more load and start of the configured image, with the same load options.
bool start_again(efi_handle self) {
  efi_loaded_image_protocol* own = nullptr;
  efi_status s = BS->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&own));
  if (s != EFI_SUCCESS)
    return report_error("own-loaded-image", s);
  efi_device_path_protocol* path = nullptr;
  s = build_image_path(own->DeviceHandle, {config.image, config.image_units}, &path);
  if (s != EFI_SUCCESS)
    return report_error("image-path", s);
  efi_handle child = nullptr;
  s = BS->LoadImage(false, self, path, nullptr, 0, &child);
  BS->FreePool(path);
  put("LAUNCHER: ");
  put_status_field("load", s);
  end_line();
  if (s != EFI_SUCCESS) {
    if (s == EFI_SECURITY_VIOLATION && child)
      BS->UnloadImage(child);
    return true;  // a refused image is a result to report
  }
  efi_loaded_image_protocol* loaded = nullptr;
  s = BS->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&loaded));
  if (s != EFI_SUCCESS) {
    BS->UnloadImage(child);
    return report_error("child-loaded-image", s);
  }
  if (config.has_options) {
    loaded->LoadOptions = config.options;
    loaded->LoadOptionsSize = static_cast<uint32_t>((config.options_units + 1) * sizeof(char16_t));
  }
  start_and_report(child, false);
  return true;
}

}  // namespace

extern "C" efi_status EFIAPI efi_main(efi_handle image, efi_system_table* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  // Records start on a line of their own, whatever the firmware printed last.
  end_line();
  bool launched = launch(image);
  for (uint64_t start = 1; launched && config.has_starts && start < config.starts; start++)
    launched = start_again(image);
  bool reported = report_tpm("");
  put("LAUNCHER: done");
  end_line();
  bool ok = launched && reported;
  outb(DEBUG_EXIT_PORT, ok ? EXIT_SUCCESS_CODE : EXIT_FAILURE_CODE);
  // Only without the exit device do we get here.
  return ok ? EFI_SUCCESS : EFI_ABORTED;
}
