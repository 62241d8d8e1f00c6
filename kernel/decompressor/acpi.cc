// Firmware facts from the boot parameter page, the ACPI root pointer search and the immovable
// memory of the affinity table. Every address here is physical; the identity map covers it.

#include "kernel/decompressor/acpi.h"

#include "kernel/decompressor/cmdline.h"
#include "kernel/decompressor/console.h"
#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/string-lib.h"

phys_region immovable_ranges[IMMOVABLE_RANGE_MAX];

namespace {

// System table fields: the entry count and the array, 64-bit and 32-bit layouts.
constexpr uint64_t SYSTEM_TABLE_64_COUNT = 0x68;
constexpr uint64_t SYSTEM_TABLE_64_ARRAY = 0x70;
constexpr uint64_t SYSTEM_TABLE_32_COUNT = 0x40;
constexpr uint64_t SYSTEM_TABLE_32_ARRAY = 0x44;
constexpr uint64_t CONFIG_ENTRY_64_BYTES = 24;
constexpr uint64_t CONFIG_ENTRY_32_BYTES = 20;
constexpr uint64_t CONFIG_ENTRY_ADDRESS = 16;
// In a firmware-tables record's data: the address of the configuration-table array.
constexpr uint32_t FIRMWARE_TABLES_ARRAY = 16;
// The extra-data chain comes from the loader: a loop in it ends the walk here.
constexpr int EXTRA_DATA_NODES_MAX = 256;

constexpr char RSDP_SIGNATURE[] = "RSD PTR ";
constexpr uint64_t RSDP_SIGNATURE_BYTES = 8;
constexpr uint64_t RSDP_CHECKSUM_BYTES = 20;
constexpr uint64_t RSDP_EXTENDED_CHECKSUM_BYTES = 36;
constexpr uint64_t RSDP_REVISION = 15;
constexpr uint64_t RSDP_RSDT_ADDRESS = 16;
constexpr uint64_t RSDP_XSDT_ADDRESS = 24;
constexpr uint8_t RSDP_REVISION_WITH_XSDT = 2;
constexpr uint64_t RSDP_SCAN_STEP = 16;

constexpr uint64_t TABLE_LENGTH = 4;
constexpr uint32_t TABLE_HEADER_BYTES = 36;
constexpr uint32_t XSDT_LENGTH_MIN = 44;
constexpr uint32_t RSDT_LENGTH_MIN = 40;

constexpr uint32_t SRAT_FIRST_ENTRY = 48;
constexpr uint8_t SRAT_MEMORY_AFFINITY = 1;
constexpr uint64_t SRAT_MEMORY_BASE = 8;
constexpr uint64_t SRAT_MEMORY_LENGTH = 16;
constexpr uint64_t SRAT_MEMORY_FLAGS = 28;
constexpr uint32_t SRAT_MEMORY_ENTRY_MIN = 32;  // up to the end of the flags
constexpr uint32_t SRAT_FLAG_HOT_PLUGGABLE = 1u << 1;

constexpr int ACPI_OPTION_BUFFER = 10;
constexpr int RSDP_OPTION_BUFFER = 19;
constexpr int RSDP_OPTION_LENGTH_MAX = RSDP_OPTION_BUFFER - 1;

template <typename T>
T read_physical(uint64_t address) {
  T value;
  boot_memcpy(&value, physical_to_pointer(address), sizeof value);
  return value;
}

uint8_t byte_sum(uint64_t address, uint64_t length) {
  const auto* bytes = static_cast<const uint8_t*>(physical_to_pointer(address));
  uint8_t sum = 0;
  for (uint64_t i = 0; i < length; i++)
    sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

uint64_t scan_for_root_pointer(uint64_t start, uint64_t end) {
  for (uint64_t address = start; address < end; address += RSDP_SCAN_STEP)
    if (acpi_root_pointer_valid(address))
      return address;
  return 0;
}

uint64_t root_pointer_from_bios_areas() {
  auto segment = read_physical<uint16_t>(BIOS_EBDA_SEGMENT_ADDRESS);
  if (segment > BIOS_EBDA_SEGMENT_MIN) {
    uint64_t start = uint64_t{segment} << 4;
    if (uint64_t found = scan_for_root_pointer(start, start + BIOS_EBDA_SCAN_BYTES))
      return found;
  }
  return scan_for_root_pointer(BIOS_ROM_SCAN_START, BIOS_ROM_SCAN_END);
}

// The root pointer "acpi_rsdp=" names, when it is one; else the page's.
uint64_t root_pointer_for_affinity(const boot_param_page* page) {
  char value[RSDP_OPTION_BUFFER];
  int length = lookup_option_value("acpi_rsdp", value, RSDP_OPTION_BUFFER);
  if (length > RSDP_OPTION_LENGTH_MAX) {
    print_warning("acpi_rsdp= value too long; ignoring");
  } else if (length >= 0) {
    uint64_t address = 0;
    // A mistyped or stale value must not send the walk through memory that holds no tables.
    if (parse_unsigned_strict(value, 16, &address) == 0 && address != 0 && acpi_root_pointer_valid(address))
      return address;
  }
  return page->acpi_root_pointer;
}

// The first table named by the root table whose signature is "SRAT", 0 when there is none.
uint64_t find_affinity_table(uint64_t rsdp, bool rsdt_forced) {
  uint8_t revision = read_physical<uint8_t>(rsdp + RSDP_REVISION);
  uint64_t xsdt = revision >= RSDP_REVISION_WITH_XSDT ? read_physical<uint64_t>(rsdp + RSDP_XSDT_ADDRESS) : 0;
  bool use_xsdt = !rsdt_forced && xsdt != 0;
  uint64_t root = use_xsdt ? xsdt : read_physical<uint32_t>(rsdp + RSDP_RSDT_ADDRESS);
  if (root == 0)
    return 0;
  auto length = read_physical<uint32_t>(root + TABLE_LENGTH);
  if (length < (use_xsdt ? XSDT_LENGTH_MIN : RSDT_LENGTH_MIN) || length > ACPI_ROOT_TABLE_LENGTH_MAX)
    return 0;
  uint32_t entry_bytes = use_xsdt ? 8 : 4;
  uint32_t count = (length - TABLE_HEADER_BYTES) / entry_bytes;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t at = root + TABLE_HEADER_BYTES + uint64_t{i} * entry_bytes;
    uint64_t table = use_xsdt ? read_physical<uint64_t>(at) : read_physical<uint32_t>(at);
    if (table != 0 && mem_differs(physical_to_pointer(table), "SRAT", 4) == 0)
      return table;
  }
  return 0;
}

}  // namespace

int firmware_word_size(const boot_param_page* page) {
  uint32_t signature = page->efi_handoff.loader_signature;
  if (signature == EFI_LOADER_SIGNATURE_64)
    return FIRMWARE_WORD_64;
  if (signature == EFI_LOADER_SIGNATURE_32)
    return FIRMWARE_WORD_32;
  return FIRMWARE_WORD_NONE;
}

uint64_t boot_system_table(const boot_param_page* page) {
  return uint64_t{page->efi_handoff.system_table_address} | uint64_t{page->efi_handoff.system_table_address_high} << 32;
}

int boot_config_tables(const boot_param_page* page, uint64_t* out_array, uint32_t* out_count) {
  uint64_t system_table = boot_system_table(page);
  if (!out_array || !out_count || system_table == 0)
    return -22;
  switch (firmware_word_size(page)) {
  case FIRMWARE_WORD_64: {
    uint64_t array = 0;
    uint64_t node = page->setup_header.extra_data_head;
    for (int i = 0; node != 0 && i < EXTRA_DATA_NODES_MAX; i++) {
      auto header = read_physical<extra_data_node>(node);
      if (header.type == EXTRA_DATA_FIRMWARE_TABLES) {
        // A record too short to hold the address names no array.
        if (header.length >= FIRMWARE_TABLES_ARRAY + sizeof(uint64_t))
          array = read_physical<uint64_t>(node + sizeof header + FIRMWARE_TABLES_ARRAY);
        break;
      }
      node = header.next;
    }
    if (array == 0)
      array = read_physical<uint64_t>(system_table + SYSTEM_TABLE_64_ARRAY);
    *out_array = array;
    *out_count = read_physical<uint32_t>(system_table + SYSTEM_TABLE_64_COUNT);
    return 0;
  }
  case FIRMWARE_WORD_32:
    *out_array = read_physical<uint32_t>(system_table + SYSTEM_TABLE_32_ARRAY);
    *out_count = read_physical<uint32_t>(system_table + SYSTEM_TABLE_32_COUNT);
    return 0;
  default:
    return -22;
  }
}

uint64_t vendor_table_in_list(const boot_param_page* page, uint64_t array, uint32_t count, uint64_t guid_low,
                              uint64_t guid_high) {
  int word = firmware_word_size(page);
  if (word == FIRMWARE_WORD_NONE)
    return 0;
  uint64_t wanted[2] = {guid_low, guid_high};
  uint64_t entry_bytes = word == FIRMWARE_WORD_64 ? CONFIG_ENTRY_64_BYTES : CONFIG_ENTRY_32_BYTES;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t entry = array + uint64_t{i} * entry_bytes;
    if (mem_differs(physical_to_pointer(entry), wanted, sizeof wanted) != 0)
      continue;
    return word == FIRMWARE_WORD_64 ? read_physical<uint64_t>(entry + CONFIG_ENTRY_ADDRESS)
                                    : read_physical<uint32_t>(entry + CONFIG_ENTRY_ADDRESS);
  }
  return 0;
}

bool acpi_root_pointer_valid(uint64_t address) {
  if (mem_differs(physical_to_pointer(address), RSDP_SIGNATURE, RSDP_SIGNATURE_BYTES) != 0)
    return false;
  if (byte_sum(address, RSDP_CHECKSUM_BYTES) != 0)
    return false;
  if (read_physical<uint8_t>(address + RSDP_REVISION) >= RSDP_REVISION_WITH_XSDT &&
      byte_sum(address, RSDP_EXTENDED_CHECKSUM_BYTES) != 0)
    return false;
  return true;
}

uint64_t locate_acpi_root() {
  const boot_param_page* page = decompressor_state.active_boot_param_page;
  if (page->acpi_root_pointer != 0)
    return page->acpi_root_pointer;
  if (firmware_word_size(page) != FIRMWARE_WORD_NONE) {
    if (boot_system_table(page) == 0)
      halt_with_message("EFI support advertised, but unable to locate system table.");
    uint64_t array = 0;
    uint32_t count = 0;
    if (boot_config_tables(page, &array, &count) != 0 || array == 0)
      halt_with_message("EFI config table not found.");
    if (uint64_t found = vendor_table_in_list(page, array, count, ACPI_20_TABLE_GUID_LOW, ACPI_20_TABLE_GUID_HIGH))
      return found;
    if (uint64_t found = vendor_table_in_list(page, array, count, ACPI_10_TABLE_GUID_LOW, ACPI_10_TABLE_GUID_HIGH))
      return found;
  }
  return root_pointer_from_bios_areas();
}

int count_immovable_ranges() {
  const boot_param_page* page = decompressor_state.active_boot_param_page;
  char acpi[ACPI_OPTION_BUFFER];
  int acpi_length = lookup_option_value("acpi", acpi, ACPI_OPTION_BUFFER);
  if (acpi_length == 3 && boot_strcmp(acpi, "off") == 0)
    return 0;
  bool rsdt_forced = acpi_length == 4 && boot_strcmp(acpi, "rsdt") == 0;

  uint64_t rsdp = root_pointer_for_affinity(page);
  if (rsdp == 0)
    return 0;
  uint64_t srat = find_affinity_table(rsdp, rsdt_forced);
  if (srat == 0)
    return 0;

  uint32_t length = read_physical<uint32_t>(srat + TABLE_LENGTH);
  int count = 0;
  for (uint64_t offset = SRAT_FIRST_ENTRY; offset + 2 <= length;) {
    uint8_t type = read_physical<uint8_t>(srat + offset);
    uint8_t entry_length = read_physical<uint8_t>(srat + offset + 1);
    if (entry_length == 0)
      return 0;
    // An entry is read only where both its own length and the table's hold its fields.
    if (type == SRAT_MEMORY_AFFINITY && entry_length >= SRAT_MEMORY_ENTRY_MIN &&
        length - offset >= SRAT_MEMORY_ENTRY_MIN) {
      uint64_t entry = srat + offset;
      auto base = read_physical<uint64_t>(entry + SRAT_MEMORY_BASE);
      auto size = read_physical<uint64_t>(entry + SRAT_MEMORY_LENGTH);
      auto flags = read_physical<uint32_t>(entry + SRAT_MEMORY_FLAGS);
      if (!(flags & SRAT_FLAG_HOT_PLUGGABLE) && size != 0)
        immovable_ranges[count++] = {base, size};
      if (count >= IMMOVABLE_RANGE_MAX)
        return 0;
    }
    offset += entry_length;
  }
  return count;
}
