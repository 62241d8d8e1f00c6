// Test launcher: started as the removable-media program, it starts the UKI that \launcher.conf
// names with the configured load options, then reports on the serial port what the UKI left in
// the TPM (event log and PCR values), one record per line, and leaves QEMU through isa-debug-exit.
//
// Records go straight to the 16550 at 0x3f8, not through ConOut: the image under test owns the
// console while it runs and may leave it in another mode or attribute (the firmware's terminal
// then writes escape codes around our text), and the report must not depend on anything that
// image can change. The bytes on the wire are exactly the 8-bit records written.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/efi/boot-services.h"
#include "platform/efi/device-path.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/simple-file-system.h"
#include "platform/efi/protocol/tcg2.h"
#include "platform/efi/status.h"
#include "platform/efi/system-table.h"

// The compiler may emit calls to these even in freestanding code; the launcher links no library.
extern "C" {
void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < n; i++)
    d[i] = s[i];
  return dst;
}
void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (d < s) {
    for (size_t i = 0; i < n; i++)
      d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; i--)
      d[i - 1] = s[i - 1];
  }
  return dst;
}
void* memset(void* p, int c, size_t n) {
  auto* d = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; i++)
    d[i] = static_cast<uint8_t>(c);
  return p;
}
// string_view reaches these through its character traits.
size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n])
    n++;
  return n;
}
void* memchr(const void* p, int c, size_t n) {
  const auto* s = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++)
    if (s[i] == static_cast<uint8_t>(c))
      return const_cast<uint8_t*>(s + i);
  return nullptr;
}
int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i])
      return x[i] < y[i] ? -1 : 1;
  return 0;
}
}

namespace {

// Definitions the platform headers do not have (yet); only this test program uses them.
inline constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
// The final events table: a version, the number of events, then the events in the log's format.
constexpr size_t FINAL_EVENTS_HEADER_SIZE = 16;
constexpr size_t FINAL_EVENTS_COUNT_OFFSET = 8;
constexpr uint64_t FINAL_EVENTS_MAX = 1 << 16;

// The TPM algorithm identifiers of the PCR banks and the sizes of their digests.
struct tpm_bank {
  uint16_t algorithm;
  uint16_t digest_size;
  std::string_view name;
};
constexpr tpm_bank KNOWN_BANKS[] = {
    {0x0004, 20, "sha1"},   {0x000b, 32, "sha256"},  {0x000c, 48, "sha384"},
    {0x000d, 64, "sha512"}, {0x0012, 32, "sm3_256"},
};
// A TPM has a handful of banks; more in a log means the log is garbage.
constexpr size_t MAX_BANKS = 8;
constexpr size_t SHA1_DIGEST_SIZE = 20;

constexpr uint16_t TPM_ST_NO_SESSIONS = 0x8001;
constexpr uint32_t TPM_CC_PCR_READ = 0x0000017e;
constexpr uint32_t TPM_RC_SUCCESS = 0;
constexpr size_t TPM_RESPONSE_HEADER_SIZE = 10;
constexpr uint32_t PCR_COUNT = 16;
constexpr uint8_t PCR_SELECT_SIZE = 3;  // 24 PCRs
constexpr size_t PCR_SELECT_MAX = 4;

constexpr size_t DEVICE_PATH_MAX = 1 << 16;

constexpr std::u16string_view CONFIG_PATH = u"\\launcher.conf";
constexpr size_t CONFIG_MAX = 4096;

// Event records are at most this long: a bound on reads from a log whose end we do not know
// before the last record is parsed.
constexpr size_t EVENT_MAX = 1 << 20;
constexpr uint64_t LOG_SPAN_MAX = 64 << 20;
constexpr size_t SPEC_ID_SIGNATURE_SIZE = 16;
constexpr std::string_view SPEC_ID_SIGNATURE{"Spec ID Event03\0", SPEC_ID_SIGNATURE_SIZE};

constexpr uint16_t SERIAL_PORT = 0x3f8;
constexpr uint16_t SERIAL_LINE_STATUS = SERIAL_PORT + 5;
constexpr uint8_t SERIAL_TRANSMIT_EMPTY = 0x20;
constexpr uint32_t SERIAL_SPINS = 100000;

constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
// QEMU exits with status value * 2 + 1: 0x21 and 0x23.
constexpr uint8_t EXIT_SUCCESS_CODE = 0x10;
constexpr uint8_t EXIT_FAILURE_CODE = 0x11;

efi_system_table* ST = nullptr;
efi_boot_services* BS = nullptr;

// ---------------------------------------------------------------------------------------------
// Serial output

void outb(uint16_t port, uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port) : "memory");
}

uint8_t inb(uint16_t port) {
  uint8_t value = 0;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

void put_byte(uint8_t c) {
  // Bounded: a missing UART must not hang the launcher.
  for (uint32_t spin = 0; spin < SERIAL_SPINS && !(inb(SERIAL_LINE_STATUS) & SERIAL_TRANSMIT_EMPTY); spin++)
    asm volatile("pause");
  outb(SERIAL_PORT, c);
}

void put(std::string_view text) {
  for (char c : text)
    put_byte(static_cast<uint8_t>(c));
}

void end_line() {
  put("\r\n");
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void put_hex(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    put_byte(static_cast<uint8_t>(HEX_DIGITS[b >> 4]));
    put_byte(static_cast<uint8_t>(HEX_DIGITS[b & 0xf]));
  }
}

void put_hex_number(uint64_t value, unsigned digits) {
  put("0x");
  for (unsigned i = digits; i > 0; i--)
    put_byte(static_cast<uint8_t>(HEX_DIGITS[(value >> ((i - 1) * 4)) & 0xf]));
}

void put_decimal(uint64_t value) {
  char text[20];
  size_t n = 0;
  do {
    text[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n)
    put_byte(static_cast<uint8_t>(text[--n]));
}

void put_status_field(std::string_view key, efi_status s) {
  put(key);
  put("=");
  put_hex_number(s, 16);
}

// A fault of the launcher itself: one record, and the exit code will say failure.
bool report_error(std::string_view what, efi_status s) {
  put("LAUNCHER: error=");
  put(what);
  put(" ");
  put_status_field("status", s);
  end_line();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Bounded reading of outside data: the event log and TPM responses

struct byte_reader {
  std::span<const uint8_t> data;
  size_t offset = 0;
  bool ok = true;

  const uint8_t* take(size_t n) {
    if (!ok || offset > data.size() || n > data.size() - offset) {
      ok = false;
      return nullptr;
    }
    const uint8_t* p = data.data() + offset;
    offset += n;
    return p;
  }
  uint64_t little(size_t n) {
    const uint8_t* p = take(n);
    uint64_t value = 0;
    for (size_t i = p ? n : 0; i > 0; i--)
      value = value << 8 | p[i - 1];
    return value;
  }
  uint64_t big(size_t n) {
    const uint8_t* p = take(n);
    uint64_t value = 0;
    for (size_t i = 0; p && i < n; i++)
      value = value << 8 | p[i];
    return value;
  }
};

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
};

uint8_t config_bytes[CONFIG_MAX];
launcher_config config;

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

efi_status read_config_file(efi_handle device, size_t* out_size) {
  efi_simple_file_system_protocol* fs = nullptr;
  efi_status s = BS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&fs));
  if (s != EFI_SUCCESS)
    return s;
  efi_file_protocol* root = nullptr;
  s = fs->OpenVolume(fs, &root);
  if (s != EFI_SUCCESS)
    return s;
  efi_file_protocol* file = nullptr;
  s = root->Open(root, &file, CONFIG_PATH.data(), EFI_FILE_MODE_READ, 0);
  root->Close(root);
  if (s != EFI_SUCCESS)
    return s;
  size_t total = 0;
  for (;;) {
    // One byte of room more than allowed tells a file that is too long.
    uint8_t scratch[1];
    size_t room = total < CONFIG_MAX ? CONFIG_MAX - total : sizeof(scratch);
    void* target = total < CONFIG_MAX ? static_cast<void*>(config_bytes + total) : scratch;
    size_t n = room;
    s = file->Read(file, &n, target);
    if (s != EFI_SUCCESS || n == 0)
      break;
    if (total >= CONFIG_MAX || n > room) {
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

// The device's path with a file-path node for path appended; pool memory, the caller frees it.
efi_status build_image_path(efi_handle device, std::u16string_view path, efi_device_path_protocol** out_path) {
  efi_device_path_protocol* device_path = nullptr;
  efi_status s = BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&device_path));
  if (s != EFI_SUCCESS)
    return s;
  const auto* start = reinterpret_cast<const uint8_t*>(device_path);
  size_t prefix = 0;
  for (;;) {
    const auto* node = reinterpret_cast<const efi_device_path_protocol*>(start + prefix);
    uint16_t length = efi_device_path_node_length(*node);
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      break;
    if (length < sizeof(efi_device_path_protocol) || prefix > DEVICE_PATH_MAX)
      return EFI_INVALID_PARAMETER;
    prefix += length;
  }
  size_t file_node = sizeof(efi_device_path_protocol) + (path.size() + 1) * sizeof(char16_t);
  if (file_node > UINT16_MAX)
    return EFI_BAD_BUFFER_SIZE;
  size_t total = prefix + file_node + sizeof(efi_device_path_protocol);
  void* buffer = nullptr;
  s = BS->AllocatePool(EfiLoaderData, total, &buffer);
  if (s != EFI_SUCCESS)
    return s;
  auto* out = static_cast<uint8_t*>(buffer);
  memcpy(out, start, prefix);
  efi_device_path_protocol file_header = {
      MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {static_cast<uint8_t>(file_node), static_cast<uint8_t>(file_node >> 8)}};
  memcpy(out + prefix, &file_header, sizeof(file_header));
  memcpy(out + prefix + sizeof(file_header), path.data(), path.size() * sizeof(char16_t));
  memset(out + prefix + file_node - sizeof(char16_t), 0, sizeof(char16_t));
  memcpy(out + prefix + file_node, &EFI_END_DEVICE_PATH, sizeof(EFI_END_DEVICE_PATH));
  *out_path = static_cast<efi_device_path_protocol*>(buffer);
  return EFI_SUCCESS;
}

// Returns false on faults of the launcher; a UKI that is refused or fails is a result to report.
bool launch(efi_handle self) {
  efi_loaded_image_protocol* own = nullptr;
  efi_status s = BS->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&own));
  if (s != EFI_SUCCESS)
    return report_error("own-loaded-image", s);
  size_t size = 0;
  s = read_config_file(own->DeviceHandle, &size);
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
      if (exit_data) {
        put("LAUNCHER: exit-data=");
        put_hex({reinterpret_cast<const uint8_t*>(exit_data), exit_data_size});
        end_line();
        BS->FreePool(exit_data);
      }
    }
  } else if (s == EFI_SECURITY_VIOLATION && child) {
    // Loaded but not allowed to start: the handle exists and is ours to unload.
    BS->UnloadImage(child);
  }
  BS->FreePool(path);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Event log

struct log_banks {
  tpm_bank banks[MAX_BANKS];
  size_t count;
};

struct parsed_event {
  uint32_t pcr;
  uint32_t type;
  size_t digest_count;
  const tpm_bank* digest_bank[MAX_BANKS];
  const uint8_t* digest[MAX_BANKS];
  std::span<const uint8_t> data;
};

void put_bank_name(const tpm_bank& bank) {
  if (!bank.name.empty()) {
    put(bank.name);
    return;
  }
  put_hex_number(bank.algorithm, 4);
}

void put_event(const parsed_event& event) {
  put("TCG2EVENT: pcr=");
  put_decimal(event.pcr);
  put(" type=");
  put_hex_number(event.type, 8);
  put(" digests=");
  for (size_t i = 0; i < event.digest_count; i++) {
    if (i)
      put(",");
    put_bank_name(*event.digest_bank[i]);
    put(":");
    put_hex({event.digest[i], event.digest_bank[i]->digest_size});
  }
  put(" event=");
  put_hex(event.data);
  end_line();
}

const tpm_bank* find_bank(const log_banks& banks, uint16_t algorithm) {
  for (size_t i = 0; i < banks.count; i++)
    if (banks.banks[i].algorithm == algorithm)
      return &banks.banks[i];
  return nullptr;
}

// The first record: the SHA-1 format header, its event the description of the log's banks.
constexpr tpm_bank SHA1_HEADER_BANK = {0x0004, SHA1_DIGEST_SIZE, "sha1"};

bool parse_spec_id_event(byte_reader* r, parsed_event* out_event, log_banks* out_banks) {
  parsed_event event{};
  event.pcr = static_cast<uint32_t>(r->little(4));
  event.type = static_cast<uint32_t>(r->little(4));
  event.digest_count = 1;
  event.digest_bank[0] = &SHA1_HEADER_BANK;
  event.digest[0] = r->take(SHA1_DIGEST_SIZE);
  size_t size = static_cast<size_t>(r->little(4));
  if (size > EVENT_MAX)
    return false;
  const uint8_t* data = r->take(size);
  if (!r->ok)
    return false;
  event.data = {data, size};

  byte_reader spec{event.data};
  const uint8_t* signature = spec.take(SPEC_ID_SIGNATURE_SIZE);
  spec.take(8);  // platform class, version, errata, uintn size
  uint64_t algorithms = spec.little(4);
  if (!spec.ok || memcmp(signature, SPEC_ID_SIGNATURE.data(), SPEC_ID_SIGNATURE_SIZE) != 0 || algorithms == 0 ||
      algorithms > MAX_BANKS)
    return false;
  log_banks banks{};
  for (uint64_t i = 0; i < algorithms; i++) {
    tpm_bank bank{static_cast<uint16_t>(spec.little(2)), static_cast<uint16_t>(spec.little(2)), {}};
    for (const tpm_bank& known : KNOWN_BANKS)
      if (known.algorithm == bank.algorithm) {
        // A known algorithm with another digest size would misplace every later record.
        if (known.digest_size != bank.digest_size)
          return false;
        bank.name = known.name;
      }
    if (bank.digest_size == 0 || find_bank(banks, bank.algorithm))
      return false;
    banks.banks[banks.count++] = bank;
  }
  if (!spec.ok)
    return false;
  *out_event = event;
  *out_banks = banks;
  return true;
}

// A crypto-agile record: PCR, type, the digest list, the event data.
bool parse_event2(byte_reader* r, const log_banks& banks, parsed_event* out_event) {
  parsed_event event{};
  event.pcr = static_cast<uint32_t>(r->little(4));
  event.type = static_cast<uint32_t>(r->little(4));
  uint64_t count = r->little(4);
  if (!r->ok || count > banks.count)
    return false;
  for (uint64_t i = 0; i < count; i++) {
    const tpm_bank* bank = find_bank(banks, static_cast<uint16_t>(r->little(2)));
    if (!bank)
      return false;
    event.digest_bank[i] = bank;
    event.digest[i] = r->take(bank->digest_size);
  }
  event.digest_count = static_cast<size_t>(count);
  size_t size = static_cast<size_t>(r->little(4));
  if (size > EVENT_MAX)
    return false;
  const uint8_t* data = r->take(size);
  if (!r->ok)
    return false;
  event.data = {data, size};
  *out_event = event;
  return true;
}

const uint8_t* find_final_events_table() {
  for (size_t i = 0; i < ST->NumberOfTableEntries; i++)
    if (efi_guid_equal(ST->ConfigurationTable[i].VendorGuid, EFI_TCG2_FINAL_EVENTS_TABLE_GUID))
      return static_cast<const uint8_t*>(ST->ConfigurationTable[i].VendorTable);
  return nullptr;
}

uint64_t final_event_count(const uint8_t* table) {
  if (!table)
    return 0;
  byte_reader r{{table + FINAL_EVENTS_COUNT_OFFSET, 8}};
  return r.little(8);
}

bool report_event_log(efi_tcg2_protocol* tcg, log_banks* out_banks) {
  efi_physical_address location = 0;
  efi_physical_address last = 0;
  bool truncated = false;
  efi_status s = tcg->GetEventLog(tcg, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
  if (s != EFI_SUCCESS)
    return report_error("get-event-log", s);
  // Events logged after the first GetEventLog call also go to the final events table. Those
  // logged before our call are in the log we got; only later ones would be missing from it.
  const uint8_t* final_table = find_final_events_table();
  uint64_t final_before = final_event_count(final_table);
  // A log in this format always starts with the record that describes it.
  if (location == 0 || last < location || last - location > LOG_SPAN_MAX)
    return report_error("event-log-location", EFI_VOLUME_CORRUPTED);

  size_t last_offset = static_cast<size_t>(last - location);
  byte_reader r{{reinterpret_cast<const uint8_t*>(location), last_offset + EVENT_MAX}};
  parsed_event event{};
  log_banks banks{};
  if (!parse_spec_id_event(&r, &event, &banks))
    return report_error("event-log-spec-id", EFI_VOLUME_CORRUPTED);

  put("TCG2LOG: truncated=");
  put(truncated ? "1" : "0");
  put(" algorithms=");
  for (size_t i = 0; i < banks.count; i++) {
    if (i)
      put(",");
    put_bank_name(banks.banks[i]);
  }
  put(" final-events=");
  put_decimal(final_before);
  end_line();
  put_event(event);

  // The last entry is the start of the last record; every record must start at or before it,
  // and one must start exactly there.
  size_t last_start = 0;
  while (last_offset > 0 && r.offset <= last_offset) {
    last_start = r.offset;
    if (!parse_event2(&r, banks, &event))
      return report_error("event-log-record", EFI_VOLUME_CORRUPTED);
    put_event(event);
  }
  if (last_start != last_offset)
    return report_error("event-log-end", EFI_VOLUME_CORRUPTED);

  uint64_t final_now = final_event_count(final_table);
  if (final_now > FINAL_EVENTS_MAX)
    return report_error("final-events-count", EFI_VOLUME_CORRUPTED);
  if (final_now > final_before) {
    byte_reader f{{final_table + FINAL_EVENTS_HEADER_SIZE, static_cast<size_t>(final_now) * EVENT_MAX}};
    for (uint64_t i = 0; i < final_now; i++) {
      if (!parse_event2(&f, banks, &event))
        return report_error("final-events-record", EFI_VOLUME_CORRUPTED);
      if (i >= final_before)
        put_event(event);
    }
  }
  *out_banks = banks;
  return true;
}

// ---------------------------------------------------------------------------------------------
// PCR values

// TPM2_PCR_Read of one PCR of one bank. The response is outside input: every field is checked
// against what was asked, and the record must end where the response says it ends.
efi_status read_pcr(efi_tcg2_protocol* tcg, const tpm_bank& bank, uint32_t index, uint8_t* out_value) {
  uint8_t select[PCR_SELECT_SIZE] = {};
  select[index / 8] = static_cast<uint8_t>(1u << (index % 8));
  // clang-format off
  uint8_t command[] = {
      TPM_ST_NO_SESSIONS >> 8, TPM_ST_NO_SESSIONS & 0xff,
      0, 0, 0, 20,  // commandSize
      0, 0, TPM_CC_PCR_READ >> 8, TPM_CC_PCR_READ & 0xff,
      0, 0, 0, 1,  // TPML_PCR_SELECTION.count
      static_cast<uint8_t>(bank.algorithm >> 8), static_cast<uint8_t>(bank.algorithm),
      PCR_SELECT_SIZE, select[0], select[1], select[2],
  };
  // clang-format on
  static_assert(sizeof(command) == 20);
  uint8_t response[512] = {};
  efi_status s = tcg->SubmitCommand(tcg, sizeof(command), command, sizeof(response), response);
  if (s != EFI_SUCCESS)
    return s;

  byte_reader r{{response, sizeof(response)}};
  uint64_t tag = r.big(2);
  uint64_t size = r.big(4);
  uint64_t code = r.big(4);
  if (!r.ok || tag != TPM_ST_NO_SESSIONS || size < TPM_RESPONSE_HEADER_SIZE || size > sizeof(response) ||
      code != TPM_RC_SUCCESS)
    return EFI_DEVICE_ERROR;
  r.data = r.data.first(static_cast<size_t>(size));
  r.big(4);  // pcrUpdateCounter
  uint64_t selections = r.big(4);
  uint64_t algorithm = r.big(2);
  uint64_t select_size = r.big(1);
  if (!r.ok || selections != 1 || algorithm != bank.algorithm || select_size > PCR_SELECT_MAX ||
      index / 8 >= select_size)
    return EFI_PROTOCOL_ERROR;
  const uint8_t* returned = r.take(static_cast<size_t>(select_size));
  for (size_t i = 0; returned && i < select_size; i++)
    if (returned[i] != (i < PCR_SELECT_SIZE ? select[i] : 0))
      return EFI_NOT_FOUND;  // the TPM left the PCR out: the bank is not allocated
  uint64_t digests = r.big(4);
  uint64_t digest_size = r.big(2);
  const uint8_t* digest = r.take(bank.digest_size);
  if (!r.ok || digests != 1 || digest_size != bank.digest_size || r.offset != r.data.size())
    return EFI_PROTOCOL_ERROR;
  memcpy(out_value, digest, bank.digest_size);
  return EFI_SUCCESS;
}

bool report_pcrs(efi_tcg2_protocol* tcg, const log_banks& banks) {
  bool ok = true;
  for (size_t b = 0; b < banks.count; b++) {
    const tpm_bank& bank = banks.banks[b];
    if (bank.name.empty())
      continue;  // no name for the Python side to hash with
    for (uint32_t index = 0; index < PCR_COUNT; index++) {
      uint8_t value[64] = {};
      efi_status s = read_pcr(tcg, bank, index, value);
      if (s != EFI_SUCCESS) {
        ok = report_error("pcr-read", s);
        continue;
      }
      put("PCR: bank=");
      put(bank.name);
      put(" index=");
      put_decimal(index);
      put(" value=");
      put_hex({value, bank.digest_size});
      end_line();
    }
  }
  return ok;
}

bool report_tpm() {
  efi_tcg2_protocol* tcg = nullptr;
  efi_status s = BS->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg));
  if (s != EFI_SUCCESS || !tcg)
    return report_error("no-tcg2", s);
  log_banks banks{};
  if (!report_event_log(tcg, &banks))
    return false;
  return report_pcrs(tcg, banks);
}

}  // namespace

extern "C" efi_status EFIAPI efi_main(efi_handle image, efi_system_table* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  // Records start on a line of their own, whatever the firmware printed last.
  end_line();
  bool launched = launch(image);
  bool reported = report_tpm();
  put("LAUNCHER: done");
  end_line();
  bool ok = launched && reported;
  outb(DEBUG_EXIT_PORT, ok ? EXIT_SUCCESS_CODE : EXIT_FAILURE_CODE);
  // Only without the exit device do we get here.
  return ok ? EFI_SUCCESS : EFI_ABORTED;
}
