// Serial records, bounded readers and the TPM report of the test EFI programs.

#include "test/e2e/programs/program-util.h"

#include "platform/efi/device-path.h"
#include "platform/efi/protocol/tcg2.h"

efi_system_table* ST = nullptr;
efi_boot_services* BS = nullptr;

// The compiler may emit calls to these even in freestanding code; the programs link no library.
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

constexpr uint16_t SERIAL_PORT = 0x3f8;
constexpr uint16_t SERIAL_LINE_STATUS = SERIAL_PORT + 5;
constexpr uint8_t SERIAL_TRANSMIT_EMPTY = 0x20;
constexpr uint32_t SERIAL_SPINS = 100000;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Definitions the platform headers do not have (yet); only the test programs use them.
inline constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
// The final events table: a version, the number of events, then the events in the log's format.
constexpr size_t FINAL_EVENTS_HEADER_SIZE = 16;
constexpr size_t FINAL_EVENTS_COUNT_OFFSET = 8;
constexpr uint64_t FINAL_EVENTS_MAX = 1 << 16;

// The TPM algorithm identifiers of the PCR banks and the sizes of their digests. The name is
// held inline: a pointer here would need a base relocation.
struct tpm_bank {
  uint16_t algorithm;
  uint16_t digest_size;
  char name[8];  // empty for an algorithm we have no name for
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

// Event records are at most this long: a bound on reads from a log whose end we do not know
// before the last record is parsed.
constexpr size_t EVENT_MAX = 1 << 20;
constexpr uint64_t LOG_SPAN_MAX = 64 << 20;
constexpr size_t SPEC_ID_SIGNATURE_SIZE = 16;
constexpr char SPEC_ID_SIGNATURE[SPEC_ID_SIGNATURE_SIZE] = "Spec ID Event03";

// Set by report_tpm for the records it prints.
std::string_view record_prefix;

bool has_name(const tpm_bank& bank) {
  return bank.name[0] != 0;
}

std::string_view bank_name(const tpm_bank& bank) {
  size_t n = 0;
  while (n < sizeof(bank.name) && bank.name[n])
    n++;
  return {bank.name, n};
}

}  // namespace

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
  // Bounded: a missing UART must not hang the program.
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

// The usual text form: the first three fields as numbers, most significant byte first.
void put_guid(const efi_guid& g) {
  const uint8_t data1[4] = {static_cast<uint8_t>(g.data1 >> 24), static_cast<uint8_t>(g.data1 >> 16),
                            static_cast<uint8_t>(g.data1 >> 8), static_cast<uint8_t>(g.data1)};
  const uint8_t data2[2] = {static_cast<uint8_t>(g.data2 >> 8), static_cast<uint8_t>(g.data2)};
  const uint8_t data3[2] = {static_cast<uint8_t>(g.data3 >> 8), static_cast<uint8_t>(g.data3)};
  put_hex(data1);
  put("-");
  put_hex(data2);
  put("-");
  put_hex(data3);
  put("-");
  put_hex({g.data4, 2});
  put("-");
  put_hex({g.data4 + 2, 6});
}

bool report_error(std::string_view what, efi_status s) {
  put(PROGRAM_TAG);
  put(": error=");
  put(what);
  put(" ");
  put_status_field("status", s);
  end_line();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Bounded reading of outside data: the event log and TPM responses

const uint8_t* byte_reader::take(size_t n) {
  if (!ok || offset > data.size() || n > data.size() - offset) {
    ok = false;
    return nullptr;
  }
  const uint8_t* p = data.data() + offset;
  offset += n;
  return p;
}

uint64_t byte_reader::little(size_t n) {
  const uint8_t* p = take(n);
  uint64_t value = 0;
  for (size_t i = p ? n : 0; i > 0; i--)
    value = value << 8 | p[i - 1];
  return value;
}

uint64_t byte_reader::big(size_t n) {
  const uint8_t* p = take(n);
  uint64_t value = 0;
  for (size_t i = 0; p && i < n; i++)
    value = value << 8 | p[i];
  return value;
}

namespace {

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
  if (has_name(bank)) {
    put(bank_name(bank));
    return;
  }
  put_hex_number(bank.algorithm, 4);
}

void put_event(const parsed_event& event) {
  put(record_prefix);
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
  if (!spec.ok || memcmp(signature, SPEC_ID_SIGNATURE, SPEC_ID_SIGNATURE_SIZE) != 0 || algorithms == 0 ||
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
        memcpy(bank.name, known.name, sizeof(bank.name));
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

  put(record_prefix);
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
    if (!has_name(bank))
      continue;  // no name for the Python side to hash with
    for (uint32_t index = 0; index < PCR_COUNT; index++) {
      uint8_t value[64] = {};
      efi_status s = read_pcr(tcg, bank, index, value);
      if (s != EFI_SUCCESS) {
        ok = report_error("pcr-read", s);
        continue;
      }
      put(record_prefix);
      put("PCR: bank=");
      put(bank_name(bank));
      put(" index=");
      put_decimal(index);
      put(" value=");
      put_hex({value, bank.digest_size});
      end_line();
    }
  }
  return ok;
}

}  // namespace

bool report_tpm(std::string_view prefix) {
  record_prefix = prefix;
  efi_tcg2_protocol* tcg = nullptr;
  efi_status s = BS->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg));
  if (s != EFI_SUCCESS || !tcg)
    return report_error("no-tcg2", s);
  log_banks banks{};
  if (!report_event_log(tcg, &banks))
    return false;
  return report_pcrs(tcg, banks);
}

// Paths of test programs are short; a longer one is taken as broken.
constexpr size_t IMAGE_DEVICE_PATH_MAX = 1 << 16;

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
    if (length < sizeof(efi_device_path_protocol) || prefix > IMAGE_DEVICE_PATH_MAX)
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

namespace {

constexpr uint64_t LOADER_PAGE_SIZE = 4096;
constexpr uint64_t LOADER_BELOW_4G = 0xffffffff;
// Nothing a test loader reads is larger; a bigger file is a fault of the test set-up.
constexpr uint64_t LOADER_FILE_MAX = 64 << 20;
constexpr size_t LOADER_FILE_INFO_ROOM = 592;

}  // namespace

uint64_t pages_for(uint64_t bytes) {
  return bytes / LOADER_PAGE_SIZE + (bytes % LOADER_PAGE_SIZE != 0);
}

efi_status allocate_zeroed_pages(efi_allocate_type type, efi_memory_type kind, uint64_t pages, uint64_t highest,
                                 uint8_t** out) {
  efi_physical_address address = highest;
  efi_status s = BS->AllocatePages(type, kind, pages, &address);
  if (s != EFI_SUCCESS)
    return s;
  *out = reinterpret_cast<uint8_t*>(address);
  memset(*out, 0, pages * LOADER_PAGE_SIZE);
  return EFI_SUCCESS;
}

efi_status read_file_below_4g(efi_file_protocol* root, const char16_t* path, efi_memory_type kind, uint8_t** out,
                              uint64_t* out_size, uint64_t* out_pages) {
  efi_file_protocol* file = nullptr;
  efi_status s = root->Open(root, &file, path, EFI_FILE_MODE_READ, 0);
  if (s != EFI_SUCCESS)
    return s;
  alignas(8) uint8_t info_bytes[LOADER_FILE_INFO_ROOM] = {};
  size_t info_size = sizeof info_bytes;
  s = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info_bytes);
  uint64_t size = reinterpret_cast<const efi_file_info*>(info_bytes)->FileSize;
  if (s == EFI_SUCCESS && size > LOADER_FILE_MAX)
    s = EFI_BAD_BUFFER_SIZE;
  uint64_t pages = size == 0 ? 1 : pages_for(size);
  uint8_t* buffer = nullptr;
  if (s == EFI_SUCCESS)
    s = allocate_zeroed_pages(AllocateMaxAddress, kind, pages, LOADER_BELOW_4G, &buffer);
  uint64_t done = 0;
  while (s == EFI_SUCCESS && done < size) {
    size_t n = size - done;
    s = file->Read(file, &n, buffer + done);
    if (s == EFI_SUCCESS && (n == 0 || n > size - done))
      s = EFI_END_OF_FILE;
    done += n;
  }
  file->Close(file);
  if (s != EFI_SUCCESS) {
    if (buffer)
      BS->FreePages(reinterpret_cast<efi_physical_address>(buffer), pages);
    return s;
  }
  *out = buffer;
  *out_size = size;
  *out_pages = pages;
  return EFI_SUCCESS;
}

void record_pair(std::string_view key1, uint64_t value1, std::string_view key2, uint64_t value2) {
  put(PROGRAM_TAG);
  put(": ");
  put(key1);
  put("=");
  put_hex_number(value1, 16);
  put(" ");
  put(key2);
  put("=");
  put_hex_number(value2, 16);
  end_line();
}
