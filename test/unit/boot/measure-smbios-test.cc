// The SMBIOS measurement: which structures become which events with which bytes, the flag that
// says it was done this boot, and the failures that leave it unset.
#include "src/boot/measure-smbios.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/efi/runtime-services.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/measure.h"
#include "src/boot/smbios.h"
#include "test/fake-firmware/cc-measurement.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/tcg2.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-smbios-builder.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Differs from VOLATILE by the non-volatile bit alone, so a test that swaps the two shows whether
// that one attribute changes the outcome.
constexpr uint32_t PERSISTENT = EFI_VARIABLE_NON_VOLATILE | VOLATILE;

// The tagged record's event part, written out by hand: tag id, data size, description with NUL.
bytes want_tag_event(uint32_t tag_id, std::u16string_view description) {
  bytes b;
  auto u32 = [&b](uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
      b.push_back(static_cast<uint8_t>(v >> shift));
  };
  u32(tag_id);
  // The size counts bytes, not characters, and includes the NUL: the 12 characters of
  // "smbios:type1" give (12 + 1) * 2 = 26.
  u32(static_cast<uint32_t>((description.size() + 1) * 2));
  for (char16_t c : description) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

// The structures of a table one by one, as the walk cuts them.
std::vector<bytes> structures_of(const bytes& table) {
  std::vector<bytes> out;
  std::span<const uint8_t> rest(table);
  // Four bytes is the least that can hold a structure header, and type 127 marks the end of the
  // table. Neither the end marker nor anything behind it is returned.
  while (rest.size() > 3 && rest[0] != 127) {
    auto next = smbios_next_structure(rest);
    if (!next)
      break;
    // The walk hands back what remains after a structure, so the structure's own length, strings
    // included, is the difference of the two sizes.
    out.emplace_back(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(rest.size() - next->size()));
    rest = *next;
  }
  return out;
}

bytes baseboard() {
  const uint8_t formatted[] = {1, 2, 3, 4, 0, 5, 0, 0, 0, 0, 0};
  return smbios_builder().structure(2, formatted, {"Board Maker", "Board"}).bytes;
}

class measure_smbios_test : public stub_test {
 protected:
  fake_config_tables tables;
  fake_tcg2 tcg;

  // The configuration tables are hooked into the fake firmware before the test body runs, so a
  // test only has to place an SMBIOS table. No TPM or CC protocol is installed here; tests that
  // need one do so themselves.
  measure_smbios_test() { tables.install(fw); }

  // Returns where the table lies in the fake firmware, so that a test can alter those bytes or
  // check later that they were left alone.
  const uint8_t* install(const bytes& table) { return install_smbios(tables, table, smbios_entry::bits64); }

  // The flag as the store holds it: its value as text, or "-" when absent.
  std::string flag(uint32_t* out_attributes = nullptr) {
    const auto* v = variables.find(LOADER_VENDOR_GUID, u"LoaderPcrSMBIOS");
    if (!v)
      return "-";
    if (out_attributes)
      *out_attributes = v->attributes;
    // UTF-16 text with its NUL, as the stub writes it; the NUL is dropped, its absence shown.
    const bool nul_ended = v->data.size() >= 2 && v->data[v->data.size() - 2] == 0 && v->data.back() == 0;
    std::string text;
    // Takes the low byte of each UTF-16 unit, which is enough for the ASCII values used here. The
    // stored bytes 31 00 00 00 give "1", and a lone NUL gives an empty string, which stays
    // distinct from the "-" of an absent variable.
    for (size_t i = 0; i + 1 < v->data.size() - (nul_ended ? 2 : 0); i += 2)
      text += static_cast<char>(v->data[i]);
    return nul_ended ? text : text + "(no NUL)";
  }
};

TEST_F(measure_smbios_test, structures_become_tagged_events_in_table_order) {
  tcg.install(handles);
  const bytes system27 = smbios_builder().system_information({"Maker", "Product", "SKU", "Family"}, 27).bytes;
  // Holds types 1, 2, 3, 11, 11, the end marker and one more 11. The type 3 structure must be
  // passed over without stopping the walk, and the last one must not be seen at all.
  const bytes table = smbios_builder()
                          .raw(system27)
                          .raw(baseboard())
                          .structure(3, {}, {"Chassis"})
                          .oem_strings({"io.corvane.one=1"})
                          .oem_strings({"two", "three"})
                          .end_of_table()
                          .structure(11, {}, {"after the end"})
                          .bytes;
  const uint8_t* placed = install(table);
  // A wake-up type that must not reach the measurement.
  const size_t wake_up = 24;
  const_cast<uint8_t*>(placed)[wake_up] = 6;
  // Taken after the wake-up byte is set, so the comparison near the end of the test would catch
  // the measurement clearing that byte in place instead of in a copy.
  const bytes firmware_table(placed, placed + table.size());

  measure_smbios();

  const std::vector<bytes> s = structures_of(firmware_table);
  bytes system_copy = s[0];
  // The expected data differs from the firmware's structure in this one byte, so the digest does
  // not depend on how the machine was powered on.
  system_copy[wake_up] = 0;
  struct want_event {
    bytes data;
    uint32_t tag;
    std::u16string description;
  };
  // s[2] is missing because it is the chassis. Two type 11 structures give two events with the
  // same tag and description, told apart by their data.
  const want_event want[] = {
      {system_copy, TAG_ID_SMBIOS_TYPE1, u"smbios:type1"},
      {s[1], TAG_ID_SMBIOS_TYPE2, u"smbios:type2"},
      {s[3], TAG_ID_SMBIOS_TYPE11, u"smbios:type11"},
      {s[4], TAG_ID_SMBIOS_TYPE11, u"smbios:type11"},
  };
  ASSERT_EQ(tcg.log.events.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(i);
    const fake_measurement& e = tcg.log.events[i];
    EXPECT_EQ(e.register_index, 1u);
    EXPECT_EQ(e.data, want[i].data);
    // The fixed fields before the event data take 4 + 4 + 2 + 4 + 4 = 18 bytes. The assertion
    // keeps the iterator arithmetic on the next line inside the record.
    ASSERT_GE(e.record.size(), 18u);
    EXPECT_EQ(bytes(e.record.begin() + 18, e.record.end()), want_tag_event(want[i].tag, want[i].description));
  }
  EXPECT_EQ(bytes(placed, placed + table.size()), firmware_table);  // the firmware's table unchanged

  uint32_t attributes = 0;
  EXPECT_EQ(flag(&attributes), "1");
  EXPECT_EQ(attributes, VOLATILE);
  // Any pool memory taken for the altered copy or the records must have been released by the time
  // the call returns.
  EXPECT_EQ(memory.live_pool(), 0u);
}

// With a formatted part of 24 bytes, offset 24 is already the first character of the string set.
// Clearing it without looking at the structure's length would damage "Maker".
TEST_F(measure_smbios_test, type1_of_24_bytes_is_measured_unchanged) {
  tcg.install(handles);
  const bytes table = smbios_builder().system_information({"Maker", "Product"}, 24).end_of_table().bytes;
  install(table);
  measure_smbios();
  ASSERT_EQ(tcg.log.events.size(), 1u);
  EXPECT_EQ(tcg.log.events[0].data, structures_of(table)[0]);
}

TEST_F(measure_smbios_test, when_nothing_is_measured_the_flag_stays_unset) {
  struct nothing_case {
    const char* name;
    bytes table;
  };
  const nothing_case cases[] = {
      {"end of table first", smbios_builder().end_of_table().oem_strings({"x"}).bytes},
      {"only other types", smbios_builder().structure(3, {}, {"Chassis"}).end_of_table().bytes},
      {"a table of 3 bytes", bytes{11, 5, 0}},
  };
  tcg.install(handles);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the table of the previous case, so that the walk can only find the one installed next.
    tables.entries.clear();
    tables.sync();
    install(c.table);
    measure_smbios();
    EXPECT_EQ(tcg.log.events.size(), 0u);
    EXPECT_EQ(flag(), "-");
  }
}

TEST_F(measure_smbios_test, without_tpm_or_cc_nothing_happens) {
  install(smbios_builder().oem_strings({"x"}).end_of_table().bytes);
  measure_smbios();
  // No variable was even read, so the check for somewhere to measure to comes before the look at
  // the flag.
  EXPECT_EQ(variables.get_calls, 0u);
  EXPECT_EQ(flag(), "-");
}

TEST_F(measure_smbios_test, a_cc_register_alone_is_enough) {
  fake_cc_measurement cc;
  cc.install(handles);
  install(smbios_builder().raw(baseboard()).end_of_table().bytes);
  measure_smbios();
  EXPECT_EQ(cc.log.events.size(), 1u);
  EXPECT_EQ(flag(), "1");
}

// Skipping depends on the attributes and not on the value: "0" and an empty text skip just as
// well, and so does a flag without runtime access.
TEST_F(measure_smbios_test, only_a_volatile_flag_skips_the_step) {
  struct flag_case {
    const char* name;
    const char16_t* value;
    uint32_t attributes;
    bool want_measured;
    std::string want_flag;
    uint32_t want_attributes;
  };
  // A persistent flag, as the running OS could leave it, neither skips the measurement nor
  // blocks the stub's own flag.
  const flag_case cases[] = {
      {"volatile, any value", u"0", VOLATILE, false, "0", VOLATILE},
      {"volatile, empty", u"", VOLATILE, false, "", VOLATILE},
      {"persistent", u"1", PERSISTENT, true, "1", VOLATILE},
      {"boot-service only", u"7", EFI_VARIABLE_BOOTSERVICE_ACCESS, false, "7", EFI_VARIABLE_BOOTSERVICE_ACCESS},
  };
  tcg.install(handles);
  install(smbios_builder().oem_strings({"x"}).end_of_table().bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcg.log.events.clear();
    // Replaces whatever the previous case left. In the persistent case the attributes must end up
    // as VOLATILE, which shows that the stub wrote its own flag over this one.
    variables.put_str16(LOADER_VENDOR_GUID, u"LoaderPcrSMBIOS", c.value, c.attributes);
    measure_smbios();
    EXPECT_EQ(tcg.log.events.size(), c.want_measured ? 1u : 0u);
    uint32_t attributes = 0;
    EXPECT_EQ(flag(&attributes), c.want_flag);
    EXPECT_EQ(attributes, c.want_attributes);
  }
}

TEST_F(measure_smbios_test, a_refused_structure_is_logged_and_the_rest_still_measured) {
  tcg.install(handles);
  install(smbios_builder().system_information({"Maker"}).raw(baseboard()).oem_strings({"x"}).end_of_table().bytes);
  // The first extension (type 1) passes, the second (type 2) is refused and the third (type 11)
  // passes again, which leaves two events with type 11 as the second.
  tcg.log.fail_extend(EFI_DEVICE_ERROR, /*after=*/1, /*count=*/1);
  measure_smbios();
  ASSERT_EQ(tcg.log.events.size(), 2u);
  EXPECT_EQ(tcg.log.events[1].data[0], 11);
  EXPECT_NE(console.text().find("Unable to measure SMBIOS structure (smbios:type2): Device error"), std::string::npos)
      << console.text();
  // One refusal is enough to withhold the flag, even though two of the three structures were
  // measured.
  EXPECT_EQ(flag(), "-");
}

TEST_F(measure_smbios_test, a_structure_past_the_table_ends_the_walk) {
  tcg.install(handles);
  // The intact type 11 structure comes first, so the test can tell a walk that stops at the damage
  // from one that rejects the whole table.
  bytes table = smbios_builder().oem_strings({"first"}).raw(baseboard()).bytes;
  table.resize(table.size() - 1);  // the baseboard's string set loses its last NUL
  install(table);
  measure_smbios();
  ASSERT_EQ(tcg.log.events.size(), 1u);
  EXPECT_EQ(tcg.log.events[0].data[0], 11);
  EXPECT_EQ(flag(), "1");  // what was measured up to there counts
}

TEST_F(measure_smbios_test, programming_errors_are_assertions) {
  smbios_measurement_context ctx{};
  // A complete minimal structure: type 2, length 4, a two-byte handle and the two NULs of an empty
  // string set. With valid bytes, the null context is what trips the assertion.
  const uint8_t structure[] = {2, 4, 0, 0, 0, 0};
  // EXPECT_EXIT runs its statement in a child process, so the halt ends that child and the next
  // check still runs.
  const auto halts = ::testing::ExitedWithCode(FAKE_HALT_EXIT);
  EXPECT_EXIT(measure_smbios_raw(nullptr, 1, TAG_ID_SMBIOS_TYPE2, u"smbios:type2", &ctx), halts,
              "Assertion 'p' failed");
  EXPECT_EXIT(measure_smbios_raw(structure, 1, TAG_ID_SMBIOS_TYPE2, u"smbios:type2", nullptr), halts,
              "Assertion 'ctx' failed");
  EXPECT_EXIT(measure_smbios_object(structure, sizeof(structure), nullptr), halts, "Assertion 'ctx' failed");
}

}  // namespace
