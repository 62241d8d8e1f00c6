#include "src/boot/smbios.h"

#include <optional>
#include <string>
#include <vector>

#include "src/boot/util.h"
#include "test/fake-firmware/config-tables.h"
#include "test/sim-cpu/stub-cpu.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-smbios-builder.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string LOG_PREFIX = SMBIOS_LOG_LEVEL_PREFIX;

class smbios : public stub_test {
 protected:
  fake_config_tables tables;
  stub_sim_cpu cpu;  // no basic leaves: not a confidential VM

  smbios() { tables.install(fw); }

  const uint8_t* install(const bytes& table, smbios_entry kind = smbios_entry::bits64) {
    return install_smbios(tables, table, kind);
  }
};

std::optional<std::string> text_or_null(const char* s) {
  if (!s)
    return std::nullopt;
  return std::string(s);
}

// Bytes of the formatted area after the header.
bytes formatted(std::initializer_list<uint8_t> b) {
  return bytes(b);
}

TEST_F(smbios, entry_points) {
  const bytes table64 = smbios_builder().oem_strings({"which=64"}).end_of_table().bytes;
  const bytes table32 = smbios_builder().oem_strings({"which=32", "x"}).end_of_table().bytes;

  enum entry {
    smbios3,
    smbios3_length_25,
    smbios3_length_20,
    smbios3_bad_anchor,
    smbios3_null,
    smbios3_address_0,
    smbios2,
    smbios2_length_32,
    smbios2_length_30,
    smbios2_bad_anchor,
    smbios2_address_0,
  };
  struct entry_case {
    const char* name;
    std::vector<entry> entries;
    int want;  // 64, 32, or 0 for no table
  };
  const entry_case cases[] = {
      {"64-bit alone", {smbios3}, 64},
      {"32-bit alone", {smbios2}, 32},
      {"both: the 64-bit one first, whatever the order", {smbios2, smbios3}, 64},
      {"64-bit length byte 25 refused, 32-bit used", {smbios3_length_25, smbios2}, 32},
      {"64-bit length byte 25 alone", {smbios3_length_25}, 0},
      {"smaller length bytes accepted (64-bit)", {smbios3_length_20}, 64},
      {"smaller length bytes accepted (32-bit)", {smbios2_length_30}, 32},
      {"32-bit length byte 32 refused", {smbios2_length_32}, 0},
      {"64-bit anchor wrong", {smbios3_bad_anchor, smbios2}, 32},
      {"32-bit anchor wrong", {smbios2_bad_anchor}, 0},
      {"only the first entry of a GUID counts, a null one too", {smbios3_null, smbios3, smbios2}, 32},
      {"a 64-bit table at address 0 is not followed", {smbios3_address_0, smbios2}, 32},
      {"a 32-bit table at address 0 is not followed", {smbios2_address_0}, 0},
      {"neither", {}, 0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tables.entries.clear();
    tables.sync();
    auto* at64 = static_cast<const uint8_t*>(tables.place(table64));
    auto* at32 = static_cast<const uint8_t*>(tables.place(table32, /*below_4g=*/true));
    uint64_t a64 = reinterpret_cast<uintptr_t>(at64);
    auto a32 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at32));
    auto s64 = static_cast<uint32_t>(table64.size());
    auto s32 = static_cast<uint16_t>(table32.size());
    for (entry e : c.entries) {
      bytes ep;
      bool is64 = e <= smbios3_address_0;
      switch (e) {
      case smbios3:
        ep = smbios3_entry_point_bytes(a64, s64);
        break;
      case smbios3_length_25:
        ep = smbios3_entry_point_bytes(a64, s64, 25);
        break;
      case smbios3_length_20:
        ep = smbios3_entry_point_bytes(a64, s64, 20);
        break;
      case smbios3_bad_anchor:
        ep = smbios3_entry_point_bytes(a64, s64);
        ep[4] = '4';
        break;
      case smbios3_null:
        break;
      case smbios3_address_0:
        ep = smbios3_entry_point_bytes(0, s64);
        break;
      case smbios2:
        ep = smbios_entry_point_bytes(a32, s32);
        break;
      case smbios2_length_32:
        ep = smbios_entry_point_bytes(a32, s32, 32);
        break;
      case smbios2_length_30:
        ep = smbios_entry_point_bytes(a32, s32, 30);
        break;
      case smbios2_bad_anchor:
        ep = smbios_entry_point_bytes(a32, s32);
        ep[0] = '-';
        break;
      case smbios2_address_0:
        ep = smbios_entry_point_bytes(0, s32);
        break;
      }
      tables.add(is64 ? SMBIOS3_TABLE_GUID : SMBIOS_TABLE_GUID, ep.empty() ? nullptr : tables.place(ep));
    }

    std::span<const uint8_t> t = smbios_locate_table();
    if (c.want == 64) {
      EXPECT_EQ(t.data(), at64);
      EXPECT_EQ(t.size(), table64.size());
      EXPECT_EQ(text_or_null(smbios_find_oem_string("which=")), "64");
    } else if (c.want == 32) {
      EXPECT_EQ(t.data(), at32);
      EXPECT_EQ(t.size(), table32.size());
      EXPECT_EQ(text_or_null(smbios_find_oem_string("which=")), "32");
    } else {
      EXPECT_TRUE(t.empty());
      EXPECT_EQ(smbios_find_oem_string("which="), nullptr);
      EXPECT_TRUE(smbios_find_by_type(SMBIOS_TYPE_OEM_STRINGS, 0).empty());
    }
  }
}

// The lookup the log level makes, with a second string that is a single letter, on each entry
// point type.
TEST_F(smbios, oem_string_on_both_entry_points) {
  const bytes table = smbios_builder()
                          .system_information({"Maker", "Product"})
                          .structure(SMBIOS_TYPE_BASEBOARD_INFORMATION, formatted({1, 2, 0, 0}), {"Board", "B1"})
                          .oem_strings({LOG_PREFIX + "debug", "x"})
                          .end_of_table()
                          .bytes;
  for (smbios_entry kind : {smbios_entry::bits64, smbios_entry::bits32}) {
    SCOPED_TRACE(kind == smbios_entry::bits64 ? "64-bit" : "32-bit");
    tables.entries.clear();
    install(table, kind);
    EXPECT_EQ(text_or_null(smbios_find_oem_string(SMBIOS_LOG_LEVEL_PREFIX)), "debug");
    EXPECT_EQ(text_or_null(smbios_find_oem_string("x")), "");
    // Only the second string's letter begins this prefix, and the prefix is longer than it.
    EXPECT_EQ(smbios_find_oem_string("xylophone="), nullptr);
  }
}

TEST_F(smbios, oem_string_lookup) {
  // A type-11 structure whose formatted area holds a prefix-like text before its real strings.
  bytes long_area = {1};
  const std::string decoy = LOG_PREFIX + "debug";
  long_area.insert(long_area.end(), decoy.begin(), decoy.end());
  long_area.push_back(0);

  bytes unterminated = smbios_builder().structure_with_length(SMBIOS_TYPE_OEM_STRINGS, 5, formatted({1}), {}).bytes;
  unterminated.resize(unterminated.size() - 2);  // drop the string set's NULs
  const std::string cut = LOG_PREFIX + "deb";
  unterminated.insert(unterminated.end(), cut.begin(), cut.end());

  struct oem_case {
    const char* name;
    bytes table;
    std::optional<std::string> want;
  };
  const oem_case cases[] = {
      {"value after the prefix", smbios_builder().oem_strings({LOG_PREFIX + "info"}).end_of_table().bytes, "info"},
      {"a string that is the prefix alone gives an empty value",
       smbios_builder().oem_strings({LOG_PREFIX}).end_of_table().bytes, ""},
      {"the first matching string wins",
       smbios_builder().oem_strings({"other=1", LOG_PREFIX + "err", LOG_PREFIX + "debug"}).end_of_table().bytes, "err"},
      {"no string begins with the prefix", smbios_builder().oem_strings({"other=1"}).end_of_table().bytes,
       std::nullopt},
      {"no strings at all", smbios_builder().oem_strings({}).end_of_table().bytes, std::nullopt},
      {"the compare is case-sensitive",
       smbios_builder().oem_strings({"IO.corvane.boot.loglevel=debug"}).end_of_table().bytes, std::nullopt},
      {"an empty string ends the set",
       smbios_builder().oem_strings({"a=1", "", LOG_PREFIX + "debug"}).end_of_table().bytes, std::nullopt},
      // The table ends right after these short strings: comparing the whole prefix would read
      // past them and past the table into the unmapped page.
      {"a short string at the very end of the table", smbios_builder().oem_strings({"io.corvane.boot"}).bytes,
       std::nullopt},
      {"a one-letter string at the very end of the table", smbios_builder().oem_strings({"i"}).bytes, std::nullopt},
      {"a string without a NUL before the table ends", unterminated, std::nullopt},
      {"strings start after a formatted area longer than 5 bytes",
       smbios_builder().structure(SMBIOS_TYPE_OEM_STRINGS, long_area, {LOG_PREFIX + "err"}).end_of_table().bytes,
       "err"},
      {"a formatted area shorter than 5 bytes is refused",
       smbios_builder().structure(SMBIOS_TYPE_OEM_STRINGS, {}, {LOG_PREFIX + "debug"}).end_of_table().bytes,
       std::nullopt},
      {"only the first OEM-strings structure is searched",
       smbios_builder().oem_strings({"a=1"}).oem_strings({LOG_PREFIX + "debug"}).end_of_table().bytes, std::nullopt},
      {"found after other structures",
       smbios_builder()
           .system_information({"Maker"})
           .structure(SMBIOS_TYPE_BASEBOARD_INFORMATION, formatted({1, 0, 0, 0}), {"Board"})
           .structure(200, {}, {})
           .oem_strings({LOG_PREFIX + "notice"})
           .end_of_table()
           .bytes,
       "notice"},
      {"the end-of-table structure hides what follows",
       smbios_builder().end_of_table().oem_strings({LOG_PREFIX + "debug"}).bytes, std::nullopt},
      {"a structure longer than the table ends the walk",
       smbios_builder()
           .structure_with_length(SMBIOS_TYPE_SYSTEM_INFORMATION, 250, {}, {})
           .oem_strings({LOG_PREFIX + "debug"})
           .bytes,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tables.entries.clear();
    install(c.table);
    EXPECT_EQ(text_or_null(smbios_find_oem_string(SMBIOS_LOG_LEVEL_PREFIX)), c.want);
  }
}

TEST_F(smbios, find_by_type) {
  const bytes short_then_long = smbios_builder()
                                    .structure(200, formatted({9, 9}), {"s"})
                                    .system_information({"A"}, 26)
                                    .system_information({"B"}, 27)
                                    .end_of_table()
                                    .bytes;
  struct type_case {
    const char* name;
    bytes table;
    uint8_t type;
    size_t min_length;
    std::optional<size_t> want_offset;  // where the structure found starts
  };
  const type_case cases[] = {
      {"first of its type, long enough", short_then_long, 1, 26, 9},
      {"first of its type too short: later ones not tried", short_then_long, 1, 27, std::nullopt},
      {"a type before the end", short_then_long, 200, 0, 0},
      {"absent type", short_then_long, 2, 0, std::nullopt},
      {"the end-of-table type is never found", short_then_long, SMBIOS_TYPE_END_OF_TABLE, 0, std::nullopt},
      {"a length byte past the table's end",
       smbios_builder().structure(200, {}, {}).structure_with_length(2, 200, {}, {}).bytes, 2, 0, std::nullopt},
      {"a string set past the table's end",
       [] {
         bytes b = smbios_builder().structure(200, {}, {"abc"}).oem_strings({}).bytes;
         b.resize(7);  // "abc" loses its NUL and the set its end
         return b;
       }(),
       SMBIOS_TYPE_OEM_STRINGS, 0, std::nullopt},
      {"3 bytes left after a structure",
       [] {
         bytes b = smbios_builder().structure(200, {}, {}).bytes;
         b.insert(b.end(), {SMBIOS_TYPE_OEM_STRINGS, 4, 0});
         return b;
       }(),
       SMBIOS_TYPE_OEM_STRINGS, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tables.entries.clear();
    const uint8_t* table = install(c.table);
    std::span<const uint8_t> found = smbios_find_by_type(c.type, c.min_length);
    if (!c.want_offset) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    EXPECT_EQ(found.data(), table + *c.want_offset);
    EXPECT_EQ(found.size(), c.table.size() - *c.want_offset);  // what is left of the table
  }
}

TEST(smbios_walk, next_structure) {
  struct next_case {
    const char* name;
    bytes structure;
    std::optional<size_t> want_offset;  // of the next structure
  };
  const next_case cases[] = {
      {"no strings", {1, 4, 0, 0, 0, 0}, 6},
      {"one string", {1, 4, 0, 0, 'a', 0, 0, 2, 4, 0, 0}, 7},
      {"an empty first string does not end the set", {1, 4, 0, 0, 0, 'a', 'b', 'c', 0, 0, 2, 4, 0, 0}, 10},
      {"NUL pairs inside the formatted area are skipped", {1, 8, 0, 0, 0, 0, 0, 0, 'a', 0, 0}, 11},
      {"formatted area longer than the bytes left", {1, 10, 0, 0, 0, 0}, std::nullopt},
      {"nothing after the formatted area", {1, 4, 0, 0}, std::nullopt},
      {"a single NUL after the formatted area", {1, 4, 0, 0, 0}, std::nullopt},
      {"string set runs past the table", {1, 4, 0, 0, 'a', 'b', 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const uint8_t>> next = smbios_next_structure(c.structure);
    ASSERT_EQ(next.has_value(), c.want_offset.has_value());
    if (next) {
      EXPECT_EQ(next->data(), c.structure.data() + *c.want_offset);
      EXPECT_EQ(next->size(), c.structure.size() - *c.want_offset);
    }
  }
}

TEST(smbios_walk, get_string) {
  const bytes two = smbios_builder().structure(1, formatted({1, 2}), {"one", "two"}).bytes;
  const bytes empty_first = smbios_builder().structure(1, {}, {"", "abc"}).bytes;
  bytes cut = two;
  cut.resize(cut.size() - 2);  // "two" loses its NUL, the set its end
  struct string_case {
    const char* name;
    const bytes& structure;
    size_t n;
    std::optional<std::string> want;
  };
  const string_case cases[] = {
      {"string 1", two, 1, "one"},
      {"string 2", two, 2, "two"},
      {"string 0 is none", two, 0, std::nullopt},
      {"string 3 of two", two, 3, std::nullopt},
      {"a string whose NUL is past the table", cut, 2, std::nullopt},
      {"the string before it still reads", cut, 1, "one"},
      {"an empty first string ends the set", empty_first, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_or_null(smbios_get_string(c.structure, c.n)), c.want);
  }
}

TEST_F(smbios, get_string_asserts_a_structure_inside_its_bytes) {
  const bytes s = {1, 8, 0, 0, 0, 0};
  EXPECT_EXIT(smbios_get_string(s, 1), testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'left >= header->length' failed");
}

TEST_F(smbios, chid_string) {
  struct chid_case {
    const char* name;
    const char* text;
    std::u16string want;
  };
  const chid_case cases[] = {
      {"null", nullptr, u""},
      {"blanks, zeros, trailing blanks", "  0012 ab  ", u"12 ab"},
      {"only blanks and zeros", "  000  ", u""},
      {"a single zero", "0", u""},
      {"zero zero seven", "007", u"7"},
      {"blanks after the zeros stay", " 0 7", u" 7"},
      {"tabs are not blanks", "\t0x", u"\t0x"},
      {"UTF-8", "Gr\xc3\xbc\xc3\x9f", u"Gr\u00fc\u00df"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_ptr<char16_t> s = chid_smbios_string(c.text);
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(std::u16string(s.get()), c.want);
  }
}

TEST_F(smbios, log_level_from_oem_string) {
  struct level_case {
    const char* name;
    std::optional<std::string> value;  // none: no such OEM string
    bool confidential;
    int want_level;
    bool want_warning;
  };
  const level_case cases[] = {
      {"debug", "debug", false, LOG_DEBUG, false},
      {"emerg", "emerg", false, LOG_EMERG, false},
      {"warning", "warning", false, LOG_WARNING, false},
      {"info", "info", false, LOG_INFO, false},
      {"Debug: case matters", "Debug", false, LOG_INFO, true},
      {"DEBUG", "DEBUG", false, LOG_INFO, true},
      {"a digit is not a name", "7", false, LOG_INFO, true},
      {"a trailing blank", "debug ", false, LOG_INFO, true},
      {"a name prefix", "deb", false, LOG_INFO, true},
      {"empty", "", false, LOG_INFO, true},
      {"no such string", std::nullopt, false, LOG_INFO, false},
      {"not looked at in a confidential VM", "debug", true, LOG_INFO, false},
      {"nor warned about", "Debug", true, LOG_INFO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    max_log_level = LOG_INFO;
    console.calls.clear();
    tables.entries.clear();
    stub_sim_cpu guest;
    if (c.confidential)
      sim_cpu_sev_snp_guest(guest);
    install(c.value ? smbios_builder().oem_strings({"other=1", LOG_PREFIX + *c.value}).end_of_table().bytes
                    : smbios_builder().oem_strings({"other=1"}).end_of_table().bytes);

    log_set_max_level_from_smbios();

    EXPECT_EQ(max_log_level, c.want_level);
    std::string want_text =
        c.want_warning ? "@log_set_max_level_from_smbios: Failed to parse log level '" + *c.value + "', ignoring." : "";
    std::string text = console.text();
    if (c.want_warning) {
      EXPECT_EQ(text.rfind("src/boot/smbios.cc:", 0), 0u) << text;
      EXPECT_NE(text.find(want_text + "\r\n"), std::string::npos) << text;
      ASSERT_FALSE(console.calls.empty());
      EXPECT_EQ(console.calls[0], attribute_call(14));  // warning colour
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

}  // namespace
