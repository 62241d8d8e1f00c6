// Firmware facts from the boot page, the ACPI root pointer search over simulated low memory and
// tables, and the immovable ranges read from the affinity table.

#include "kernel/decompressor/acpi.h"

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/decompressor/random-placement.h"
#include "test/unit/kernel/kernel-test-env.h"

// Found by the comparisons and by GoogleTest, so beside the type's namespace.
bool operator==(const phys_region& a, const phys_region& b) {
  return a.start == b.start && a.size == b.size;
}
void PrintTo(const phys_region& r, std::ostream* os) {
  *os << "{0x" << std::hex << r.start << ", 0x" << r.size << "}";
}

namespace {

constexpr uint64_t LOW_MEMORY_BYTES = 0x100000;
constexpr uint64_t TABLES = 0x7f000000;  // below 4 GiB, so that the RSDT can name it
constexpr size_t TABLES_BYTES = 0x40000;
constexpr uint64_t RSDP_AT = TABLES;
// The acpi_rsdp= cases spell this address out as 7f000040, so moving it means changing those
// strings too.
constexpr uint64_t RSDP_OTHER = TABLES + 0x40;
constexpr uint64_t XSDT_AT = TABLES + 0x1000;
constexpr uint64_t RSDT_AT = TABLES + 0x2000;
constexpr uint64_t SRAT_AT = TABLES + 0x3000;
constexpr uint64_t SRAT_OTHER = TABLES + 0x4000;
constexpr uint64_t FACP_AT = TABLES + 0x5000;
constexpr uint64_t SYSTEM_TABLE = TABLES + 0x6000;
constexpr uint64_t CONFIG_ARRAY = TABLES + 0x7000;
constexpr uint64_t LOADER_ARRAY = TABLES + 0x8000;
constexpr uint64_t NODE_AT = TABLES + 0x9000;
constexpr uint64_t LARGE_SRAT_AT = TABLES + 0x10000;
// Held in 64 bits, as 4 * GIB already needs 33.
constexpr uint64_t GIB = 0x40000000;
constexpr uint32_t HOT_PLUGGABLE = 2;
constexpr uint32_t ENABLED = 1;

// A description of an entry, not its layout in memory: srat() places the fields at their table
// offsets. Length is free to disagree with the fields, which is how the broken entries are made.
struct srat_entry {
  uint8_t type;
  uint8_t length;
  uint64_t base;
  uint64_t size;
  uint32_t flags;
};
srat_entry affinity(uint64_t base, uint64_t size, uint32_t flags = ENABLED) {
  return {1, 40, base, size, flags};
}

struct config_entry {
  uint64_t guid_low, guid_high, address;
};

// Puts simulated memory behind the code under test: one buffer stands at address 0, the other at
// TABLES, and the helpers write tables into them by simulated address. The buffers must not be
// resized after the constructor, because the map was given their raw pointers. A test builds its
// tables, points the boot page at them and then calls the code, so changes made through at() or
// put() between calls are seen by the next one.
class acpi_test : public kernel_test {
 protected:
  std::vector<uint8_t> low = std::vector<uint8_t>(LOW_MEMORY_BYTES + 64);  // a last candidate's sums read past 1 MiB
  std::vector<uint8_t> tables = std::vector<uint8_t>(TABLES_BYTES);

  acpi_test() {
    memory.map(0, low.data(), low.size());
    memory.map(TABLES, tables.data(), tables.size());
    std::memset(immovable_ranges, 0, sizeof immovable_ranges);
    use_serial();
  }

  uint8_t* at(uint64_t address) {
    // Compares with the buffer's size, not with 1 MiB: a pointer at 0xffff0 has its XSDT field at
    // 0x100008, which still belongs to the low buffer. Other addresses are taken as offsets from
    // TABLES, so they must lie in that window.
    if (address < low.size())
      return low.data() + address;
    return tables.data() + (address - TABLES);
  }
  template <typename T>
  void put(uint64_t address, T value) {
    // Copied bytewise because many fields are unaligned, such as 8-byte XSDT entries that start at
    // offset 36.
    std::memcpy(at(address), &value, sizeof value);
  }
  // Makes the bytes add up to 0 modulo 256. The checksum byte is cleared first so its old value
  // doesn't count; if the others add up to 0x1f0, the sum keeps 0xf0 and 0x10 is stored.
  static void fix_sum(uint8_t* bytes, size_t length, size_t checksum_offset) {
    bytes[checksum_offset] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++)
      sum = static_cast<uint8_t>(sum + bytes[i]);
    bytes[checksum_offset] = static_cast<uint8_t>(-sum);
  }
  // good: the 20-byte sum holds; good_extended: the 36-byte one does too.
  void rsdp(uint64_t address, uint8_t revision, uint32_t rsdt, uint64_t xsdt, bool good = true,
            bool good_extended = true) {
    uint8_t* p = at(address);
    std::memcpy(p, "RSD PTR ", 8);
    std::memcpy(p + 9, "CORVAN", 6);
    p[15] = revision;
    put<uint32_t>(address + 16, rsdt);
    put<uint32_t>(address + 20, 36);
    put<uint64_t>(address + 24, xsdt);
    // The short sum comes first: its byte 8 also counts in the 36-byte sum, while byte 32 lies
    // outside the first 20. For the same reason spoiling byte 8 breaks both sums and spoiling byte
    // 32 only the long one.
    fix_sum(p, 20, 8);
    fix_sum(p, 36, 32);
    if (!good)
      p[8] ^= 1;
    if (!good_extended)
      p[32] ^= 1;
  }
  void header(uint64_t address, const char* signature, uint32_t length) {
    std::memcpy(at(address), signature, 4);
    put<uint32_t>(address + 4, length);
  }
  void xsdt(const std::vector<uint64_t>& entries, uint32_t length = 0) {
    // A length of 0 asks for the true one, 36 + 8 * 3 = 60 for three entries; any other value is
    // stored as given, even if it disagrees with the entries.
    header(XSDT_AT, "XSDT", length ? length : static_cast<uint32_t>(36 + 8 * entries.size()));
    for (size_t i = 0; i < entries.size(); i++)
      put<uint64_t>(XSDT_AT + 36 + 8 * i, entries[i]);
  }
  void rsdt(const std::vector<uint32_t>& entries, uint32_t length = 0) {
    header(RSDT_AT, "RSDT", length ? length : static_cast<uint32_t>(36 + 4 * entries.size()));
    for (size_t i = 0; i < entries.size(); i++)
      put<uint32_t>(RSDT_AT + 36 + 4 * i, entries[i]);
  }
  // Returns the table's length.
  uint32_t srat(uint64_t address, const std::vector<srat_entry>& entries) {
    uint64_t offset = 48;
    for (const srat_entry& e : entries) {
      at(address + offset)[0] = e.type;
      at(address + offset)[1] = e.length;
      if (e.length >= 32) {
        put<uint64_t>(address + offset + 8, e.base);
        put<uint64_t>(address + offset + 16, e.size);
        put<uint32_t>(address + offset + 28, e.flags);
      }
      // A zero-length entry still takes up its type and length bytes, so that the next one doesn't
      // overwrite it.
      offset += e.length ? e.length : 2;
    }
    header(address, "SRAT", static_cast<uint32_t>(offset));
    return static_cast<uint32_t>(offset);
  }
  // A revision-2 pointer with both root tables, each naming a FACP and its own SRAT.
  void both_roots() {
    header(FACP_AT, "FACP", 36);
    // The range counts tell the roads apart: the XSDT leads to one range, the RSDT to two.
    srat(SRAT_AT, {affinity(0, 4 * GIB)});
    srat(SRAT_OTHER, {affinity(0, 1 * GIB), affinity(2 * GIB, GIB)});
    xsdt({FACP_AT, 0, SRAT_AT});
    rsdt({static_cast<uint32_t>(FACP_AT), static_cast<uint32_t>(SRAT_OTHER)});
    rsdp(RSDP_AT, 2, static_cast<uint32_t>(RSDT_AT), XSDT_AT);
    page.acpi_root_pointer = RSDP_AT;
  }
  std::vector<phys_region> ranges(int count) const { return {immovable_ranges, immovable_ranges + count}; }

  // The page holds the address in two halves: 0x123456789a is stored as 0x3456789a and 0x12.
  void efi(uint32_t signature, uint64_t system_table) {
    page.efi_handoff.loader_signature = signature;
    page.efi_handoff.system_table_address = static_cast<uint32_t>(system_table);
    page.efi_handoff.system_table_address_high = static_cast<uint32_t>(system_table >> 32);
  }
  // Entries are a 16-byte GUID plus an 8-byte address on 64-bit firmware or a 4-byte one on
  // 32-bit, hence strides of 24 and 20. The count and array address go into SYSTEM_TABLE in the
  // matching layout, whatever address efi() has put in the page; the other layout's fields are
  // left as they were.
  void config_tables(uint64_t array, const std::vector<config_entry>& entries, bool wide = true) {
    uint64_t stride = wide ? 24 : 20;
    for (size_t i = 0; i < entries.size(); i++) {
      put<uint64_t>(array + stride * i, entries[i].guid_low);
      put<uint64_t>(array + stride * i + 8, entries[i].guid_high);
      if (wide)
        put<uint64_t>(array + stride * i + 16, entries[i].address);
      else
        put<uint32_t>(array + stride * i + 16, static_cast<uint32_t>(entries[i].address));
    }
    if (wide) {
      put<uint32_t>(SYSTEM_TABLE + 0x68, static_cast<uint32_t>(entries.size()));
      put<uint64_t>(SYSTEM_TABLE + 0x70, array);
    } else {
      put<uint32_t>(SYSTEM_TABLE + 0x40, static_cast<uint32_t>(entries.size()));
      put<uint32_t>(SYSTEM_TABLE + 0x44, static_cast<uint32_t>(array));
    }
  }
};

constexpr config_entry OTHER_TABLE{0x1122334455667788, 0x99aabbccddeeff00, 0x1234000};
constexpr config_entry ACPI_10{ACPI_10_TABLE_GUID_LOW, ACPI_10_TABLE_GUID_HIGH, 0xf5a10};
constexpr config_entry ACPI_20{ACPI_20_TABLE_GUID_LOW, ACPI_20_TABLE_GUID_HIGH, 0x7fe14000};

// ---- Firmware facts ----

TEST_F(acpi_test, the_loader_signature_gives_the_firmware_word_size) {
  struct {
    const char* signature;
    int expected;
  } cases[] = {{"EL64", FIRMWARE_WORD_64}, {"EL32", FIRMWARE_WORD_32}, {"EL16", FIRMWARE_WORD_NONE}, {"\0\0\0", 2}};
  for (const auto& c : cases) {
    // Four bytes leave out the terminator of the "EL" strings; for the last case the terminator is
    // itself the fourth zero.
    std::memcpy(&page.efi_handoff.loader_signature, c.signature, 4);
    EXPECT_EQ(firmware_word_size(&page), c.expected) << c.signature;
  }
  efi(EFI_LOADER_SIGNATURE_64, 0x123456789a);
  EXPECT_EQ(boot_system_table(&page), 0x123456789au);
}

TEST_F(acpi_test, the_configuration_tables_come_from_the_system_table_or_a_loaders_record) {
  uint64_t array = 0;
  uint32_t count = 0;
  efi(EFI_LOADER_SIGNATURE_64, SYSTEM_TABLE);
  config_tables(CONFIG_ARRAY, {OTHER_TABLE, ACPI_20});
  ASSERT_EQ(boot_config_tables(&page, &array, &count), 0);
  EXPECT_EQ(array, CONFIG_ARRAY);
  EXPECT_EQ(count, 2u);

  // The first firmware-tables record names another array; a record of another type before it
  // and a later one are passed over. The count stays the system table's.
  put<extra_data_node>(NODE_AT, {NODE_AT + 0x100, EXTRA_DATA_PCI_ROM, 24});
  put<extra_data_node>(NODE_AT + 0x100, {NODE_AT + 0x200, EXTRA_DATA_FIRMWARE_TABLES, 24});
  // The address sits 16 bytes into the data, after a 16-byte node header, so the data must be at
  // least 16 + 8 = 24 bytes long.
  put<uint64_t>(NODE_AT + 0x100 + 16 + 16, LOADER_ARRAY);
  put<extra_data_node>(NODE_AT + 0x200, {0, EXTRA_DATA_FIRMWARE_TABLES, 24});
  put<uint64_t>(NODE_AT + 0x200 + 16 + 16, CONFIG_ARRAY + 0x100);
  page.setup_header.extra_data_head = NODE_AT;
  ASSERT_EQ(boot_config_tables(&page, &array, &count), 0);
  EXPECT_EQ(array, LOADER_ARRAY);
  EXPECT_EQ(count, 2u);

  // A record too short to hold the address, or one holding 0, leaves the system table's.
  for (uint32_t length : {23u, 24u}) {
    put<extra_data_node>(NODE_AT + 0x100, {NODE_AT + 0x200, EXTRA_DATA_FIRMWARE_TABLES, length});
    put<uint64_t>(NODE_AT + 0x100 + 16 + 16, length == 23 ? LOADER_ARRAY : 0);
    ASSERT_EQ(boot_config_tables(&page, &array, &count), 0);
    // The later record at NODE_AT + 0x200 still holds an address, so getting CONFIG_ARRAY here
    // shows that an unusable first record ends the search.
    EXPECT_EQ(array, CONFIG_ARRAY) << length;
  }

  // 32-bit firmware: its own fields, no record read.
  page.setup_header.extra_data_head = 0;
  efi(EFI_LOADER_SIGNATURE_32, SYSTEM_TABLE);
  config_tables(CONFIG_ARRAY, {ACPI_10}, false);
  ASSERT_EQ(boot_config_tables(&page, &array, &count), 0);
  EXPECT_EQ(array, CONFIG_ARRAY);
  EXPECT_EQ(count, 1u);
}

TEST_F(acpi_test, configuration_table_refusals) {
  uint64_t array = 7;
  uint32_t count = 7;
  efi(EFI_LOADER_SIGNATURE_64, SYSTEM_TABLE);
  EXPECT_EQ(boot_config_tables(&page, nullptr, &count), -22);
  EXPECT_EQ(boot_config_tables(&page, &array, nullptr), -22);
  efi(EFI_LOADER_SIGNATURE_64, 0);
  EXPECT_EQ(boot_config_tables(&page, &array, &count), -22);
  efi(0x44434241, SYSTEM_TABLE);
  EXPECT_EQ(boot_config_tables(&page, &array, &count), -22);
  EXPECT_EQ(array, 7u);
  EXPECT_EQ(count, 7u);
}

TEST_F(acpi_test, a_vendor_table_is_the_first_entry_with_the_whole_guid) {
  // An entry that differs only in the last GUID byte is not a match.
  config_entry near{ACPI_20.guid_low, ACPI_20.guid_high ^ (uint64_t{1} << 56), 0xdead000};
  struct {
    uint32_t signature;
    bool wide;
  } layouts[] = {{EFI_LOADER_SIGNATURE_64, true}, {EFI_LOADER_SIGNATURE_32, false}};
  for (const auto& l : layouts) {
    efi(l.signature, SYSTEM_TABLE);
    config_tables(CONFIG_ARRAY, {near, OTHER_TABLE, ACPI_20, {ACPI_20.guid_low, ACPI_20.guid_high, 0x5000}}, l.wide);
    EXPECT_EQ(vendor_table_in_list(&page, CONFIG_ARRAY, 4, ACPI_20.guid_low, ACPI_20.guid_high), ACPI_20.address);
    // The match is at index 2, so a count of 2 ends the search just before it. The second match at
    // index 3 must not replace the first.
    EXPECT_EQ(vendor_table_in_list(&page, CONFIG_ARRAY, 2, ACPI_20.guid_low, ACPI_20.guid_high), 0u);
    EXPECT_EQ(vendor_table_in_list(&page, CONFIG_ARRAY, 0, ACPI_20.guid_low, ACPI_20.guid_high), 0u);
    EXPECT_EQ(vendor_table_in_list(&page, CONFIG_ARRAY, 4, ACPI_10.guid_low, ACPI_10.guid_high), 0u);
  }
  efi(0, SYSTEM_TABLE);
  EXPECT_EQ(vendor_table_in_list(&page, CONFIG_ARRAY, 4, ACPI_20.guid_low, ACPI_20.guid_high), 0u);
}

// ---- The root pointer ----

TEST_F(acpi_test, root_pointer_checksums) {
  struct {
    uint8_t revision;
    bool good, good_extended;
    bool valid;
  } cases[] = {
      {0, true, true, true},   {0, true, false, true},  // the extended sum is not read before revision 2
      {0, false, true, false}, {1, true, false, true},  {2, true, true, true},
      {2, true, false, false}, {2, false, true, false}, {3, true, false, false},
  };
  for (const auto& c : cases) {
    rsdp(RSDP_AT, c.revision, 0x1000, 0x2000, c.good, c.good_extended);
    EXPECT_EQ(acpi_root_pointer_valid(RSDP_AT), c.valid) << int{c.revision} << " " << c.good << " " << c.good_extended;
  }
  rsdp(RSDP_AT, 0, 0x1000, 0);
  at(RSDP_AT)[7] = '_';
  // With the sum made right again, the altered signature alone is what makes the pointer invalid.
  fix_sum(at(RSDP_AT), 20, 8);
  EXPECT_FALSE(acpi_root_pointer_valid(RSDP_AT));
}

TEST_F(acpi_test, the_bios_areas_are_scanned_in_16_byte_steps) {
  struct pointer {
    uint64_t address;
    uint8_t revision;
    bool good_extended;
  };
  // The segment is multiplied by 16: 0x9fc0 gives 0x9fc00. Only pointers starting in the first KiB
  // count, so offset 0x3f0 is the last step found and 0x400 is missed. Segment 0x40 would give
  // 0x400, where a good pointer lies and must be ignored.
  struct {
    const char* name;
    uint16_t ebda_segment;
    std::vector<pointer> pointers;
    uint64_t expected;
  } cases[] = {
      {"in the extended BIOS data area", 0x9fc0, {{0x9fc00 + 0x3f0, 0, true}}, 0x9fc00 + 0x3f0},
      {"past the area's first KiB", 0x9fc0, {{0x9fc00 + 0x400, 0, true}}, 0},
      {"the area before the ROM", 0x9fc0, {{0x9fc00 + 0x20, 0, true}, {0xf5a10, 0, true}}, 0x9fc00 + 0x20},
      {"a segment of 0x40 is not scanned", 0x40, {{0x400, 0, true}}, 0},
      {"a segment of 0x40, the ROM", 0x40, {{0x400, 0, true}, {0xf5a10, 2, true}}, 0xf5a10},
      {"first in the ROM", 0, {{0xe0000, 0, true}}, 0xe0000},
      {"last in the ROM", 0, {{0xffff0, 2, true}}, 0xffff0},
      {"not on a 16-byte step", 0, {{0xf5a18, 0, true}}, 0},
      {"revision 2 with a bad extended sum", 0, {{0xe1000, 2, false}, {0xf5a10, 0, true}}, 0xf5a10},
      {"nothing", 0x9fc0, {}, 0},
  };
  for (const auto& c : cases) {
    // Clears the pointers of the case before, which the scan would otherwise find. The segment
    // word is in the same buffer, so it must be written afterwards.
    std::fill(low.begin(), low.end(), 0);
    put<uint16_t>(BIOS_EBDA_SEGMENT_ADDRESS, c.ebda_segment);
    for (const pointer& p : c.pointers)
      rsdp(p.address, p.revision, 0x7fe0000, 0, true, p.good_extended);
    EXPECT_EQ(locate_acpi_root(), c.expected) << c.name;
  }
}

TEST_F(acpi_test, a_pointer_the_loader_set_is_kept_without_any_search) {
  page.acpi_root_pointer = 0x7fe14000;
  efi(EFI_LOADER_SIGNATURE_64, 0);  // would halt if it were looked at
  std::vector<uint64_t> translated;
  // Records the addresses the code asks to have translated; an empty list shows that it read no
  // simulated memory, neither the EFI tables nor the pointer itself.
  memory.on_translate = [&](uint64_t address) { translated.push_back(address); };
  EXPECT_EQ(locate_acpi_root(), 0x7fe14000u);
  EXPECT_TRUE(translated.empty());
}

TEST_F(acpi_test, efi_firmware_answers_from_its_configuration_tables) {
  rsdp(0xf5a10, 0, 0x7fe0000, 0);  // what the BIOS scan would find
  struct {
    const char* name;
    uint32_t signature;
    std::vector<config_entry> entries;
    uint64_t expected;
  } cases[] = {
      {"both: the 2.0 table", EFI_LOADER_SIGNATURE_64, {OTHER_TABLE, ACPI_10, ACPI_20}, ACPI_20.address},
      {"the 1.0 table alone", EFI_LOADER_SIGNATURE_64, {OTHER_TABLE, ACPI_10}, ACPI_10.address},
      {"32-bit entries", EFI_LOADER_SIGNATURE_32, {ACPI_10, ACPI_20}, ACPI_20.address},
      {"none: the BIOS areas", EFI_LOADER_SIGNATURE_64, {OTHER_TABLE}, 0xf5a10},
  };
  for (const auto& c : cases) {
    efi(c.signature, SYSTEM_TABLE);
    config_tables(CONFIG_ARRAY, c.entries, c.signature == EFI_LOADER_SIGNATURE_64);
    EXPECT_EQ(locate_acpi_root(), c.expected) << c.name;
  }
}

TEST_F(acpi_test, efi_without_its_tables_halts) {
  // Death tests match what the child writes to stderr, so the halt message has to appear there and
  // not only on the simulated serial port.
  use_mirrored_serial();
  efi(EFI_LOADER_SIGNATURE_64, 0);
  EXPECT_DEATH(locate_acpi_root(), "EFI support advertised, but unable to locate system table\\.");
  efi(EFI_LOADER_SIGNATURE_32, SYSTEM_TABLE);
  config_tables(0, {}, false);
  EXPECT_DEATH(locate_acpi_root(), "EFI config table not found\\.");
}

// ---- Immovable memory ----

TEST_F(acpi_test, the_root_table_names_the_affinity_table) {
  both_roots();
  struct {
    const char* cmdline;
    std::vector<phys_region> expected;
  } cases[] = {
      {"", {{0, 4 * GIB}}},  // XSDT, its zero entry skipped
      {"acpi=rsdt", {{0, GIB}, {2 * GIB, GIB}}},
      {"acpi=rsdt acpi=force", {{0, 4 * GIB}}},  // the last one counts
      {"acpi=off", {}},
      {"acpi=offx", {{0, 4 * GIB}}},
  };
  for (const auto& c : cases) {
    set_cmdline(c.cmdline);
    EXPECT_EQ(ranges(count_immovable_ranges()), c.expected) << c.cmdline;
  }
  // Without an XSDT address, or before revision 2, the RSDT is taken.
  set_cmdline("");
  // Both pairs must give the two ranges of the RSDT's table: revision 2 with an XSDT address of 0,
  // and revision 1 whose filled-in XSDT address is not to be used.
  for (auto [revision, xsdt_address] : {std::pair<uint8_t, uint64_t>{2, 0}, {1, XSDT_AT}}) {
    rsdp(RSDP_AT, revision, static_cast<uint32_t>(RSDT_AT), xsdt_address);
    EXPECT_EQ(count_immovable_ranges(), 2) << int{revision};
  }
}

TEST_F(acpi_test, root_table_lengths_are_bounded) {
  both_roots();
  // The entries read depend on the length: 43 holds no whole 8-byte entry, 44 only the FACP, 60
  // also the zero entry and the SRAT. In the RSDT, with 4-byte entries, 40 gives the FACP and 44
  // adds the SRAT. A length above the maximum gives no ranges instead of being cut down to it.
  struct {
    const char* cmdline;
    uint32_t length;
    int expected;
  } cases[] = {
      {"", 43, 0},
      {"", 44, 0},  // one entry: the FACP alone
      {"", 60, 1},
      {"", ACPI_ROOT_TABLE_LENGTH_MAX, 1},
      {"", ACPI_ROOT_TABLE_LENGTH_MAX + 1, 0},
      {"", 0xffffffff, 0},
      {"acpi=rsdt", 39, 0},
      {"acpi=rsdt", 40, 0},
      {"acpi=rsdt", 44, 2},
      {"acpi=rsdt", ACPI_ROOT_TABLE_LENGTH_MAX + 1, 0},
  };
  for (const auto& c : cases) {
    set_cmdline(c.cmdline);
    put<uint32_t>((c.cmdline[0] ? RSDT_AT : XSDT_AT) + 4, c.length);
    EXPECT_EQ(count_immovable_ranges(), c.expected) << c.cmdline << " " << c.length;
    xsdt({FACP_AT, 0, SRAT_AT});
    rsdt({static_cast<uint32_t>(FACP_AT), static_cast<uint32_t>(SRAT_OTHER)});
  }
  // No affinity table among the entries.
  xsdt({FACP_AT, 0});
  set_cmdline("");
  EXPECT_EQ(count_immovable_ranges(), 0);
  page.acpi_root_pointer = 0;
  EXPECT_EQ(count_immovable_ranges(), 0);
}

TEST_F(acpi_test, the_affinity_walk_keeps_memory_that_stays) {
  both_roots();
  // Two of the rules are easy to miss: memory whose flags are 0 is still kept, so the enabled bit
  // plays no part, and a zero-length entry also discards the range found before it, giving a count
  // of 0.
  struct {
    const char* name;
    std::vector<srat_entry> entries;
    std::vector<phys_region> expected;
  } cases[] = {
      {"hot-pluggable and empty entries dropped",
       {affinity(0, 2 * GIB), affinity(4 * GIB, 8 * GIB, ENABLED | HOT_PLUGGABLE), affinity(3 * GIB, 0)},
       {{0, 2 * GIB}}},
      {"other entry types passed over",
       {{0, 16, 0, 0, 0}, affinity(0, GIB), {2, 56, 0, 0, 0}, affinity(GIB, GIB, 0)},
       {{0, GIB}, {GIB, GIB}}},
      {"a zero-length entry ends it with nothing", {affinity(0, GIB), {3, 0, 0, 0, 0}, affinity(GIB, GIB)}, {}},
      // An entry too short for its fields is not read, and the walk goes on past it.
      {"a short memory entry",
       {affinity(0, GIB), {1, 24, 0, 0, 0}, affinity(2 * GIB, GIB)},
       {{0, GIB}, {2 * GIB, GIB}}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    // A shorter table would otherwise leave entries of the case before in place after its end. The
    // 0x1000 bytes reach just up to SRAT_OTHER.
    std::fill(at(SRAT_AT), at(SRAT_AT) + 0x1000, 0);
    srat(SRAT_AT, c.entries);
    EXPECT_EQ(ranges(count_immovable_ranges()), c.expected) << c.name;
  }
}

TEST_F(acpi_test, the_table_length_ends_the_affinity_walk) {
  both_roots();
  // An entry is read only where the table's length holds its fields.
  uint32_t length = srat(SRAT_AT, {affinity(0, GIB), affinity(GIB, GIB)});
  // The full length is 48 + 2 * 40 = 128. The second entry starts at 88 and its flags end at 88 +
  // 32 = 120, so 128 - 8 keeps both ranges and 128 - 9 loses the second. At 90 only that entry's
  // type and length fit, and at 79 the first entry lacks one byte.
  struct {
    uint32_t length;
    std::vector<phys_region> expected;
  } cases[] = {
      {length, {{0, GIB}, {GIB, GIB}}},
      {length - 8, {{0, GIB}, {GIB, GIB}}},  // the fields held, the padding not
      {length - 9, {{0, GIB}}},
      {48 + 40 + 2, {{0, GIB}}},
      {48 + 31, {}},
      {48 + 1, {}},
      {0, {}},
  };
  for (const auto& c : cases) {
    put<uint32_t>(SRAT_AT + 4, c.length);
    EXPECT_EQ(ranges(count_immovable_ranges()), c.expected) << c.length;
  }
}

TEST_F(acpi_test, a_full_range_table_gives_no_restriction) {
  both_roots();
  std::vector<srat_entry> entries;
  for (uint64_t i = 0; i < IMMOVABLE_RANGE_MAX - 1; i++)
    entries.push_back(affinity(i * GIB, GIB));
  // Built in a table of its own: 2047 entries of 40 bytes.
  ASSERT_LT(48 + 40 * (IMMOVABLE_RANGE_MAX + 1), static_cast<int>(TABLES + TABLES_BYTES - LARGE_SRAT_AT));
  srat(LARGE_SRAT_AT, entries);
  xsdt({LARGE_SRAT_AT});
  // One place below the limit is still accepted; the entry added next would fill the array, and
  // then the result is 0 ranges, not a cut-off list. Ranges that touch are not merged, or the
  // count would be 1.
  EXPECT_EQ(count_immovable_ranges(), IMMOVABLE_RANGE_MAX - 1);
  EXPECT_EQ(immovable_ranges[IMMOVABLE_RANGE_MAX - 2].start, (IMMOVABLE_RANGE_MAX - 2) * GIB);
  entries.push_back(affinity(5000 * GIB, GIB));
  srat(LARGE_SRAT_AT, entries);
  EXPECT_EQ(count_immovable_ranges(), 0);
}

TEST_F(acpi_test, acpi_rsdp_names_the_pointer_for_the_walk_only) {
  both_roots();
  // The other pointer names only the RSDT (revision 0).
  rsdp(RSDP_OTHER, 0, static_cast<uint32_t>(RSDT_AT), 0);
  // The page's own pointer leads through the XSDT to one range, RSDP_OTHER through the RSDT to
  // two, so the count shows which was used. The 18 characters allowed are "0x" and 16 digits. A
  // value that is no number, is 0 or names no valid pointer falls back to the page.
  struct {
    std::string cmdline;
    int expected;
    bool warned;
  } cases[] = {
      {"acpi_rsdp=0x7f000040", 2, false},
      {"acpi_rsdp=7f000040", 2, false},
      {"acpi_rsdp=0x000000007f000040", 2, false},  // 18 characters
      {"acpi_rsdp=0x0000000007f000040", 1, true},  // 19: refused
      {"acpi_rsdp=0x7f00004g", 1, false},
      {"acpi_rsdp=0", 1, false},
      {"acpi_rsdp=", 1, false},
      {"acpi_rsdp=0x7f000050", 1, false},  // no pointer there
  };
  for (const auto& c : cases) {
    cpu.writes.clear();
    set_cmdline(c.cmdline);
    EXPECT_EQ(count_immovable_ranges(), c.expected) << c.cmdline;
    EXPECT_EQ(serial_text().find("acpi_rsdp= value too long; ignoring") != std::string::npos, c.warned) << c.cmdline;
    EXPECT_EQ(page.acpi_root_pointer, RSDP_AT);
  }
  // A pointer whose checksum fails is not used.
  at(RSDP_OTHER)[10] ^= 1;
  set_cmdline("acpi_rsdp=0x7f000040");
  EXPECT_EQ(count_immovable_ranges(), 1);
}

// The immovable ranges reach the placement: with the kernel's default address below them all,
// every choice lies inside memory that stays.
TEST_F(acpi_test, placement_stays_in_immovable_memory) {
  // Static because decompressor_state is global and still holds these pointers after the test
  // returns.
  alignas(8) static uint8_t heap[8192];
  decompressor_state.bump_heap = {heap, heap + sizeof heap, nullptr, 0};
  header(FACP_AT, "FACP", 36);
  srat(SRAT_AT, {affinity(0, GIB), affinity(GIB, 3 * GIB, ENABLED | HOT_PLUGGABLE), affinity(4 * GIB, GIB)});
  xsdt({SRAT_AT});
  rsdp(RSDP_AT, 2, 0, XSDT_AT);
  page.acpi_root_pointer = RSDP_AT;
  // RAM covers the hot-pluggable 1 to 4 GiB as well, so only the affinity table keeps the choice
  // out of it.
  e820_entry ram{0x100000, 6 * GIB, E820_TYPE_RAM};
  std::memcpy(&page.memory_ranges[0], &ram, sizeof ram);
  page.memory_range_count = 1;
  set_cmdline("console=ttyS0");
  cpu.cpuid_leaves[{0, 0}] = {1, 0, 0, 0};
  // Bit 30 of ECX in leaf 1 announces RDRAND, whose results are queued in the loop.
  cpu.cpuid_leaves[{1, 0}] = {0x600, 0, 1u << 30, 0};
  bool seen_high = false;
  for (int round = 0; round < 64; round++) {
    for (int i = 0; i < 40; i++)
      cpu.rdrand_results.push_back(0x9e3779b97f4a7c15 * static_cast<uint64_t>(round * 40 + i + 1));
    placement = {};
    uint64_t output = 0x1000000;
    uint64_t virtual_offset = 0x1000000;
    pick_kernel_placement(0x1000000, 0x100000, &output, 0x4000000, &virtual_offset);
    ASSERT_EQ(placement.immovable_count, 2);
    bool low = output + 0x4000000 <= GIB;
    bool high = output >= 4 * GIB && output + 0x4000000 <= 5 * GIB;
    EXPECT_TRUE(low || high) << std::hex << output;
    seen_high |= high;
  }
  // Without this, a picker that always chose the lowest gigabyte would pass.
  EXPECT_TRUE(seen_high);
  placement = {};
}

}  // namespace
