// The test kernel proper: reports on the first serial port what it was entered with, one
// "corvane-test-kernel: key=value" record per line (numbers as 0x-hex, texts quoted, byte strings
// as bare hex, list items under numbered keys), then ends QEMU through isa-debug-exit.
// Relocated addresses are only printed, never followed: the kernel runs at its physical address.
// What the firmware left (its memory map, its configuration tables) is read through the page's
// EFI hand-off block; every size found there is bounded before it is used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/boot-params.h"
#include "platform/efi/initrd-media.h"
#include "platform/efi/random-seed-table.h"
#include "platform/efi/system-table.h"
#include "platform/efi/tcg-event-log.h"
#include "test/common/sha256-oneshot.h"

namespace {

constexpr uint16_t SERIAL_PORT = 0x3f8;
constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
// QEMU exits with (value << 1) | 1, so 33 means the kernel proper ran to its end.
constexpr uint8_t DEBUG_EXIT_VALUE = 0x10;
constexpr size_t CMDLINE_SHOWN_MAX = 2047;
// Beyond these the records give only the size: nothing sane is that large.
constexpr uint64_t SEED_SHOWN_MAX = 4096;
constexpr uint64_t LOG_SHOWN_MAX = 1 << 20;
constexpr uint64_t MEMORY_MAP_SHOWN_MAX = 1 << 20;
constexpr uint64_t CONFIG_TABLES_MAX = 1024;
constexpr uint64_t EXTRA_NODES_MAX = 64;
// A node's bytes are shown up to this length; an option ROM is rarely larger.
constexpr uint64_t EXTRA_NODE_SHOWN_MAX = 1 << 20;

void outb(uint16_t port, uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}
uint8_t inb(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void serial_setup() {
  outb(SERIAL_PORT + 1, 0x00);  // no interrupts
  outb(SERIAL_PORT + 3, 0x80);  // divisor latch
  outb(SERIAL_PORT + 0, 0x01);  // 115200 baud
  outb(SERIAL_PORT + 1, 0x00);
  outb(SERIAL_PORT + 3, 0x03);  // 8N1
  outb(SERIAL_PORT + 2, 0x00);  // no FIFO
  outb(SERIAL_PORT + 4, 0x03);  // DTR, RTS
}

void serial_char(char c) {
  for (unsigned spins = 0; spins < 0x10000 && (inb(SERIAL_PORT + 5) & 0x20) == 0; spins++) {
  }
  outb(SERIAL_PORT, static_cast<uint8_t>(c));
}

void print(const char* text) {
  for (; *text != 0; text++) {
    if (*text == '\n')
      serial_char('\r');
    serial_char(*text);
  }
}

void print_hex(uint64_t value) {
  char digits[19] = "0x";
  for (int i = 0; i < 16; i++)
    digits[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xf];
  digits[18] = 0;
  print(digits);
}

void record(const char* key, uint64_t value) {
  print("corvane-test-kernel: ");
  print(key);
  print("=");
  print_hex(value);
  print("\n");
}

void record_text(const char* key, const char* text, size_t max) {
  print("corvane-test-kernel: ");
  print(key);
  print("=\"");
  for (size_t i = 0; i < max && text[i] != 0; i++) {
    char c = text[i];
    serial_char(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? c : '?');
  }
  print("\"\n");
}

void record_bytes(const char* key, const uint8_t* bytes, size_t size) {
  print("corvane-test-kernel: ");
  print(key);
  print("=");
  for (size_t i = 0; i < size; i++) {
    serial_char("0123456789abcdef"[bytes[i] >> 4]);
    serial_char("0123456789abcdef"[bytes[i] & 0xf]);
  }
  print("\n");
}

// A key with an index: "<prefix><n>".
void record_indexed(const char* prefix, uint64_t index, const uint64_t* values, size_t count) {
  print("corvane-test-kernel: ");
  print(prefix);
  char digits[21];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + index % 10);
    index /= 10;
  } while (index != 0);
  while (n > 0)
    serial_char(digits[--n]);
  print("=");
  for (size_t i = 0; i < count; i++) {
    if (i != 0)
      print(",");
    print_hex(values[i]);
  }
  print("\n");
}

// A key with an index and bytes: "<prefix><n>=<hex>".
void record_indexed_bytes(const char* prefix, uint64_t index, const uint8_t* bytes, size_t size) {
  char key[48];
  size_t n = 0;
  for (; prefix[n] != 0 && n < sizeof key - 21; n++)
    key[n] = prefix[n];
  char digits[21];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + index % 10);
    index /= 10;
  } while (index != 0);
  while (count > 0)
    key[n++] = digits[--count];
  key[n] = 0;
  record_bytes(key, bytes, size);
}

bool guid_equal(const efi_guid& a, const efi_guid& b) {
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof(efi_guid); i++)
    if (x[i] != y[i])
      return false;
  return true;
}

uint64_t read_cr4() {
  uint64_t value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}

}  // namespace

extern "C" {
[[gnu::visibility("hidden")]] extern const uint64_t test_kernel_words_64[4];
[[gnu::visibility("hidden")]] extern const uint32_t test_kernel_words_32[4];
[[gnu::visibility("hidden")]] extern const char _text[];
[[gnu::visibility("hidden")]] uint64_t test_kernel_marker_imm32();
[[gnu::visibility("hidden")]] uint64_t test_kernel_marker_imm64();
[[gnu::visibility("hidden")]] void test_kernel_main(const boot_param_page* page, uint64_t entry, uint64_t stale);
[[gnu::visibility("hidden")]] uint64_t relocated_marker[2] = {0x5eed, 0x5eed};
}

namespace {

// A table of pointers initialised at link time: each entry is a 64-bit relocation.
uint64_t relocated_objects[48];
template <size_t... I>
constexpr std::array<uint64_t*, sizeof...(I)> object_pointers(std::index_sequence<I...>) {
  return {&relocated_objects[I]...};
}
[[gnu::used]] std::array<uint64_t*, 48> relocated_object_pointers = object_pointers(std::make_index_sequence<48>());

// The relocated values agree with each other and with the link-time distances between objects.
bool relocations_consistent(uint64_t marker) {
  if (test_kernel_marker_imm32() != marker || test_kernel_marker_imm64() != marker)
    return false;
  if (test_kernel_words_64[3] != marker + 8)
    return false;
  if (static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(test_kernel_words_32[0]))) != marker ||
      static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(test_kernel_words_32[2]))) != marker + 8)
    return false;
  uint64_t first = reinterpret_cast<uint64_t>(relocated_object_pointers[0]);
  for (size_t i = 0; i < relocated_object_pointers.size(); i++) {
    if (reinterpret_cast<uint64_t>(relocated_object_pointers[i]) != first + 8 * i)
      return false;
  }
  return true;
}

// The initrd the page names, with its hash.
void report_initrd(const boot_param_page* page) {
  uint64_t address = (uint64_t{page->initrd_address_high} << 32) | page->setup_header.initrd_address;
  uint64_t size = (uint64_t{page->initrd_size_high} << 32) | page->setup_header.initrd_size;
  if (address == 0 || size == 0)
    return;
  uint8_t digest[32];
  test_sha256(reinterpret_cast<const uint8_t*>(address), size, digest);
  record_bytes("initrd_sha256", digest, sizeof digest);
}

// The e820 table: the page's entries, then those of every memory-range node of the chain.
void report_e820(const boot_param_page* page) {
  size_t count = page->memory_range_count < BOOT_PARAM_E820_MAX ? page->memory_range_count : BOOT_PARAM_E820_MAX;
  uint64_t index = 0;
  for (size_t i = 0; i < count; i++, index++) {
    const e820_entry& e = page->memory_ranges[i];
    uint64_t values[3] = {e.address, e.size, e.type};
    record_indexed("e820_", index, values, 3);
  }
  uint64_t node_address = page->setup_header.extra_data_head;
  uint64_t nodes = 0;
  for (; node_address != 0 && nodes < EXTRA_NODES_MAX; nodes++) {
    const auto* node = reinterpret_cast<const extra_data_node*>(node_address);
    uint64_t values[2] = {node->type, node->length};
    record_indexed("extra_data_", nodes, values, 2);
    if (node->length <= EXTRA_NODE_SHOWN_MAX)
      record_indexed_bytes("extra_data_bytes_", nodes, reinterpret_cast<const uint8_t*>(node + 1), node->length);
    if (node->type == EXTRA_DATA_MEMORY_RANGES) {
      const auto* entries = reinterpret_cast<const e820_entry*>(node + 1);
      for (uint32_t i = 0; i < node->length / sizeof(e820_entry); i++, index++) {
        uint64_t values3[3] = {entries[i].address, entries[i].size, entries[i].type};
        record_indexed("e820_", index, values3, 3);
      }
    }
    node_address = node->next;
  }
  record("e820_total", index);
}

const void* find_table(const efi_system_table* st, const efi_guid& guid) {
  uint64_t count = st->NumberOfTableEntries < CONFIG_TABLES_MAX ? st->NumberOfTableEntries : CONFIG_TABLES_MAX;
  for (uint64_t i = 0; i < count; i++)
    if (guid_equal(st->ConfigurationTable[i].VendorGuid, guid))
      return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

uint32_t read_u32(uint64_t address) {
  const auto* p = reinterpret_cast<const uint8_t*>(address);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The 32-bit system table: the configuration-table count and array at 0x40 and 0x44, each entry
// the GUID and a 4-byte table address.
uint64_t table_count_32(uint64_t st) {
  return read_u32(st + 0x40);
}
const void* find_table_32(uint64_t st, const efi_guid& guid) {
  uint64_t count = table_count_32(st) < CONFIG_TABLES_MAX ? table_count_32(st) : CONFIG_TABLES_MAX;
  uint64_t array = read_u32(st + 0x44);
  for (uint64_t i = 0; i < count; i++)
    if (guid_equal(*reinterpret_cast<const efi_guid*>(array + i * 20), guid))
      return reinterpret_cast<const void*>(uint64_t{read_u32(array + i * 20 + 16)});
  return nullptr;
}

// The final EFI memory map and the configuration tables the EFI side left, found through the
// hand-off block (in the 32-bit layouts on 32-bit firmware).
void report_firmware(const boot_param_page* page) {
  const efi_handoff_info& h = page->efi_handoff;
  bool firmware_32 = h.loader_signature == EFI_LOADER_SIGNATURE_32;
  if (h.loader_signature != EFI_LOADER_SIGNATURE_64 && !firmware_32)
    return;
  uint64_t map = (uint64_t{h.memory_map_address_high} << 32) | h.memory_map_address;
  record("efi_memmap_address", map);
  record("efi_memmap_size", h.memory_map_size);
  record("efi_memmap_descriptor_size", h.memory_descriptor_size);
  record("efi_memmap_descriptor_version", h.memory_descriptor_version);
  if (map != 0 && h.memory_descriptor_size >= sizeof(efi_memory_descriptor) &&
      h.memory_map_size <= MEMORY_MAP_SHOWN_MAX) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(map);
    for (uint64_t i = 0; i < h.memory_map_size / h.memory_descriptor_size; i++) {
      const auto* d = reinterpret_cast<const efi_memory_descriptor*>(bytes + i * h.memory_descriptor_size);
      uint64_t values[4] = {d->Type, d->PhysicalStart, d->NumberOfPages, d->Attribute};
      record_indexed("efi_memmap_", i, values, 4);
    }
  }

  uint64_t table_address = (uint64_t{h.system_table_address_high} << 32) | h.system_table_address;
  record("efi_system_table", table_address);
  if (table_address == 0)
    return;
  const auto* st = reinterpret_cast<const efi_system_table*>(table_address);
  record("efi_config_table_count", firmware_32 ? table_count_32(table_address) : st->NumberOfTableEntries);
  auto find = [&](const efi_guid& guid) {
    return firmware_32 ? find_table_32(table_address, guid) : find_table(st, guid);
  };

  const auto* initrd = static_cast<const kivar_initrd_table*>(find(KIVAR_EFI_INITRD_MEDIA_GUID));
  record("initrd_table", reinterpret_cast<uint64_t>(initrd));
  if (initrd) {
    record("initrd_table_base", initrd->base);
    record("initrd_table_size", initrd->size);
  }

  const auto* seed = static_cast<const random_seed_table*>(find(RANDOM_SEED_TABLE_GUID));
  record("random_seed_table", reinterpret_cast<uint64_t>(seed));
  if (seed) {
    record("random_seed_size", seed->size);
    if (seed->size <= SEED_SHOWN_MAX)
      record_bytes("random_seed", seed->seed, seed->size);
  }

  const auto* log = static_cast<const tpm_event_log_table*>(find(TPM_EVENT_LOG_TABLE_GUID));
  record("tpm_log_table", reinterpret_cast<uint64_t>(log));
  if (log) {
    record("tpm_log_size", log->size);
    record("tpm_log_final_events_size", log->final_events_preboot_size);
    record("tpm_log_format", log->format);
    if (log->size <= LOG_SHOWN_MAX)
      record_bytes("tpm_log", log->log, log->size);
  }
}

// Like any kernel proper, its own page tables before it reads what the page names: a loader's
// road may hand over a map of only what the decompressor touched. The first 4 GiB and the two
// GiB from where the kernel runs (below 512 GiB) in 2 MiB pages, at the paging depth in force.
alignas(4096) uint64_t own_tables[9][512];

void map_own_tables(uint64_t running_at) {
  constexpr uint64_t TABLE = 0x3;        // present, writable
  constexpr uint64_t LARGE_PAGE = 0x83;  // present, writable, 2 MiB
  uint64_t* top5 = own_tables[0];
  uint64_t* top4 = own_tables[1];
  uint64_t* directories = own_tables[2];
  top5[0] = reinterpret_cast<uint64_t>(top4) | TABLE;
  top4[0] = reinterpret_cast<uint64_t>(directories) | TABLE;
  for (uint64_t i = 0; i < 4; i++) {
    uint64_t* directory = own_tables[3 + i];
    directories[i] = reinterpret_cast<uint64_t>(directory) | TABLE;
    for (uint64_t j = 0; j < 512; j++)
      directory[j] = ((i * 512 + j) << 21) | LARGE_PAGE;
  }
  // The kernel may straddle a GiB boundary: the next GiB too.
  for (uint64_t k = 0; k < 2; k++) {
    uint64_t gib = (running_at >> 30) + k;
    if (gib < 4 || gib >= 512)
      continue;
    uint64_t* directory = own_tables[7 + k];
    directories[gib] = reinterpret_cast<uint64_t>(directory) | TABLE;
    for (uint64_t j = 0; j < 512; j++)
      directory[j] = ((gib << 30) + (j << 21)) | LARGE_PAGE;
  }
  bool five_levels = (read_cr4() & (uint64_t{1} << 12)) != 0;
  uint64_t top = reinterpret_cast<uint64_t>(five_levels ? top5 : top4);
  asm volatile("mov %0, %%cr3" : : "r"(top) : "memory");
}

}  // namespace

extern "C" void test_kernel_main(const boot_param_page* page, uint64_t entry, uint64_t stale) {
  serial_setup();
  map_own_tables(entry);
  print("\n");
  record("entry", entry);
  record("boot_params", reinterpret_cast<uint64_t>(page));
  record("bss_stale_bytes", stale);

  uint64_t marker = test_kernel_words_64[0];
  uint64_t marker_offset = reinterpret_cast<uint64_t>(relocated_marker) - reinterpret_cast<uint64_t>(_text);
  record("marker_offset", marker_offset);
  record("reloc64", marker);
  record("reloc32", test_kernel_marker_imm32());
  record("reloc64_text", test_kernel_marker_imm64());
  record("relocations_consistent", relocations_consistent(marker) ? 1 : 0);
  // Where the first byte appears above the kernel mapping's base: 16 MiB unless randomised.
  record("virtual_offset", marker - marker_offset - KERNEL_PROPER_VIRTUAL_BASE);

  const kernel_setup_header& h = page->setup_header;
  record("header_magic", h.header_magic);
  record("protocol_version", h.protocol_version);
  record("loader_type", h.loader_type);
  record("load_flags", h.load_flags);
  record("extended_load_flags", h.extended_load_flags);
  uint64_t cmdline = (uint64_t{page->cmdline_address_high} << 32) | h.cmdline_address;
  record("cmdline_address", cmdline);
  if (cmdline != 0)
    record_text("cmdline", reinterpret_cast<const char*>(cmdline), CMDLINE_SHOWN_MAX);
  record("initrd_address", (uint64_t{page->initrd_address_high} << 32) | h.initrd_address);
  record("initrd_size", (uint64_t{page->initrd_size_high} << 32) | h.initrd_size);
  record("memory_range_count", page->memory_range_count);
  record("efi_loader_signature", page->efi_handoff.loader_signature);
  record("secure_boot_state", page->secure_boot_state);
  record("acpi_root_pointer", page->acpi_root_pointer);
  record_bytes("display_info", reinterpret_cast<const uint8_t*>(&page->display), sizeof page->display);
  record_bytes("display_edid", page->display_edid, sizeof page->display_edid);
  report_initrd(page);
  report_e820(page);
  report_firmware(page);
  uint64_t cr4 = read_cr4();
  record("cr4", cr4);
  record("paging_levels", (cr4 & (uint64_t{1} << 12)) != 0 ? 5 : 4);
  print("corvane-test-kernel: done\n");
  outb(DEBUG_EXIT_PORT, DEBUG_EXIT_VALUE);
}
