#include "src/boot/chid.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/efi/protocol/edid.h"
#include "test/fake-firmware/config-tables.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-smbios-builder.h"

namespace {

using bytes = std::vector<uint8_t>;

// The GUID text of an ID stored in GUID byte order.
std::string guid_text(const uint8_t* b) {
  char text[37];
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

chid_value chid_of(const std::string& text) {
  chid_value v{};
  unsigned p[16];
  std::sscanf(text.c_str(), "%2x%2x%2x%2x-%2x%2x-%2x%2x-%2x%2x-%2x%2x%2x%2x%2x%2x", &p[3], &p[2], &p[1], &p[0], &p[5],
              &p[4], &p[7], &p[6], &p[8], &p[9], &p[10], &p[11], &p[12], &p[13], &p[14], &p[15]);
  for (size_t i = 0; i < 16; i++)
    v[i] = static_cast<uint8_t>(p[i]);
  return v;
}

bytes edid_of(uint16_t manufacturer, size_t size = 128, uint8_t last_header_byte = 0x00) {
  bytes e(size < 12 ? 12 : size, 0);
  const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, last_header_byte};
  std::copy(header, header + 8, e.begin());
  e[8] = static_cast<uint8_t>(manufacturer >> 8);
  e[9] = static_cast<uint8_t>(manufacturer);
  e[10] = 0x34;  // product code 0x1234, little-endian
  e[11] = 0x12;
  e.resize(size);
  return e;
}

constexpr uint16_t LETTERS_LGD = (12 << 10) | (7 << 5) | 4;
const std::string ZERO = "00000000-0000-0000-0000-000000000000";

struct machine_case {
  const char* name;
  bool baseboard;
  bool short_system;
  std::optional<bytes> edid;
  std::map<size_t, std::string> want;  // computed independently
};

class chid : public stub_test {
 protected:
  fake_config_tables tables;
  efi_edid_discovered_protocol edid_protocol{};
  bytes edid;
  uint8_t edid_handle = 0;

  chid() {
    tables.install(fw);
    chid_smbios_cache = {};
  }

  // The system structure (26 bytes when short), a baseboard structure when asked for, and an
  // EDID when given.
  void machine(bool baseboard, bool short_system, const std::optional<bytes>& display) {
    smbios_builder b;
    b.system_information({"  Corvane Labs ", "Kestrel 14", "0042", "Kestrel"}, short_system ? 26 : 27);
    if (baseboard)
      b.structure(2, bytes{1, 2, 0, 0}, {"Corvane", "KB-1"});
    install_smbios(tables, b.end_of_table().bytes, smbios_entry::bits64);
    if (display) {
      edid = *display;
      edid_protocol = {static_cast<uint32_t>(edid.size()), edid.data()};
      handles.add(&edid_handle, EFI_EDID_DISCOVERED_PROTOCOL_GUID, &edid_protocol);
    }
  }
};

const std::string C3 = "b743f16b-ff72-5eaa-8885-ceb2e81ec813", C14 = "27d4d1e4-00bd-5445-a14e-e7bf604729c3";
const std::map<size_t, std::string> NO_PANEL = {{3, C3}, {14, C14}, {15, ZERO}, {16, ZERO}, {17, ZERO}};

const machine_case MACHINE_CASES[] = {
    {"panel_LGD1234",
     true,
     false,
     edid_of(LETTERS_LGD),
     {{0, ZERO},
      {1, ZERO},
      {2, ZERO},
      {12, ZERO},
      {3, C3},
      {14, C14},
      {15, "e84440f3-cd6c-5007-9914-5cf618be665b"},
      {16, "4bba78f3-fc83-54ae-bd01-fc1c904fdd16"},
      {17, "7dd5b2fc-3062-58c1-bfe4-460961f1aead"}}},
    {"no_EDID", true, false, std::nullopt, NO_PANEL},
    {"EDID_of_127_bytes", true, false, edid_of(LETTERS_LGD, 127), NO_PANEL},
    {"EDID_with_a_bad_header", true, false, edid_of(LETTERS_LGD, 128, 0x01), NO_PANEL},
    {"EDID_letter_value_27", true, false, edid_of((27 << 10) | (7 << 5) | 4), NO_PANEL},
    // 0 is no letter, but it passes as '@'.
    {"EDID_letter_value_0",
     true,
     false,
     edid_of((7 << 5) | 4),
     {{3, C3},
      {15, "c4f1c06e-9d47-508b-a6dc-2ef3a52868a4"},
      {16, "418ffe7e-e253-5a15-af8f-22827dba213b"},
      {17, "21f8331a-9df8-5ce8-bba3-55d84e8f81b0"}}},
    // Fields 4 and 5 empty: the two separators are hashed with nothing after them.
    {"no_baseboard", false, false, std::nullopt, {{3, "0ae4fcbe-ca43-5fef-b0ae-be9b13e3b952"}, {14, C14}}},
    // Fields 0-3 empty: CHID 14 is the namespace alone.
    {"system_structure_of_26_bytes",
     true,
     true,
     std::nullopt,
     {{3, "421822e0-8cd4-520b-89fe-0a0de11be5cb"}, {14, "aa23ef6f-4371-51e3-9144-e55d27acd927"}}},
};

class chid_machine : public chid, public testing::WithParamInterface<machine_case> {};

TEST_P(chid_machine, ids) {
  const machine_case& c = GetParam();
  machine(c.baseboard, c.short_system, c.edid);
  const std::array<chid_value, CHID_COUNT> ids = chid_compute_for_machine();
  for (const auto& [k, want] : c.want) {
    SCOPED_TRACE(k);
    EXPECT_EQ(guid_text(ids[k].data()), want);
  }
}

INSTANTIATE_TEST_SUITE_P(cases, chid_machine, testing::ValuesIn(MACHINE_CASES),
                         [](const testing::TestParamInfo<machine_case>& info) { return info.param.name; });

// A ".hwids" table of (type, ID) entries with no texts, and an end entry.
bytes hwids_of(std::initializer_list<std::pair<uint32_t, std::string>> entries) {
  bytes b;
  for (const auto& [type, id] : entries) {
    hwids_entry e{};
    e.descriptor = type << 28;
    const chid_value v = chid_of(id);
    std::copy(v.begin(), v.end(), e.chid);
    const auto* p = reinterpret_cast<const uint8_t*>(&e);
    b.insert(b.end(), p, p + sizeof(e));
  }
  b.resize(b.size() + sizeof(hwids_entry), 0);
  return b;
}

bytes first_bytes(bytes b, size_t n) {
  b.resize(n);
  return b;
}

struct match_case {
  const char* name;
  bytes hwids;
  uint32_t wanted_type;
  efi_status want;
  size_t want_entry;
};

TEST_F(chid, match) {
  machine(true, false, std::nullopt);
  const std::string C4 = "6121dcc3-2ba7-58d8-98e3-845d4dfdd1d0", C11 = "37dcb65d-bbfe-530d-bfae-a7fe28d81aa3";
  const std::string OTHER = "11111111-2222-5333-8444-555555555555";
  const uint32_t DT = HWIDS_ENTRY_DEVICETREE, FW = HWIDS_ENTRY_FIRMWARE;
  const match_case cases[] = {
      // The order of the IDs decides, not the order of the entries.
      {"CHID 4 wins over CHID 11 listed first", hwids_of({{DT, C11}, {DT, C4}}), DT, EFI_SUCCESS, 1},
      {"CHID 3 wins over CHID 4", hwids_of({{DT, C4}, {DT, C3}}), DT, EFI_SUCCESS, 1},
      {"first of equal entries", hwids_of({{DT, C4}, {DT, C4}}), DT, EFI_SUCCESS, 0},
      {"the other type is passed over", hwids_of({{FW, C3}, {DT, C11}}), DT, EFI_SUCCESS, 1},
      {"firmware wanted, only devicetrees", hwids_of({{DT, C3}, {DT, C4}}), FW, EFI_NOT_FOUND, 0},
      {"no ID of this machine", hwids_of({{DT, OTHER}}), DT, EFI_NOT_FOUND, 0},
      // An ID left zero is compared like any other.
      {"a zero ID matches CHID 17 without a panel", hwids_of({{FW, C4}, {FW, ZERO}}), FW, EFI_SUCCESS, 1},
      {"table of one entry and no end", first_bytes(hwids_of({{DT, C3}}), 28), DT, EFI_NOT_FOUND, 0},
      {"bad type", hwids_of({{DT, C3}, {3, C4}}), DT, EFI_UNSUPPORTED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const hwids_entry* found = reinterpret_cast<const hwids_entry*>(&c);
    ASSERT_EQ(chid_match(c.hwids, c.wanted_type, &found), c.want);
    if (c.want == EFI_SUCCESS)
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(found), c.hwids.data() + c.want_entry * sizeof(hwids_entry));
    else
      EXPECT_EQ(found, reinterpret_cast<const hwids_entry*>(&c));
  }
}

TEST_F(chid, a_table_without_bytes_is_an_assertion) {
  const hwids_entry* found = nullptr;
  EXPECT_EXIT(chid_match({}, HWIDS_ENTRY_DEVICETREE, &found), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'hwids' failed");
}

TEST_F(chid, smbios_strings_are_read_once_per_boot) {
  machine(true, false, std::nullopt);
  const std::string first = guid_text(chid_compute_for_machine()[3].data());
  // A firmware that changes its table later does not change the IDs, but a new EDID does.
  tables.entries.clear();
  tables.sync();
  const std::array<chid_value, CHID_COUNT> later = chid_compute_for_machine();
  EXPECT_EQ(guid_text(later[3].data()), first);
  EXPECT_EQ(guid_text(later[17].data()), ZERO);
  edid = edid_of(LETTERS_LGD);
  edid_protocol = {static_cast<uint32_t>(edid.size()), edid.data()};
  handles.add(&edid_handle, EFI_EDID_DISCOVERED_PROTOCOL_GUID, &edid_protocol);
  EXPECT_EQ(guid_text(chid_compute_for_machine()[17].data()), "7dd5b2fc-3062-58c1-bfe4-460961f1aead");
}

TEST_F(chid, ids_from_given_fields) {
  // A field of two UTF-16 units beyond 8 bits is hashed little-endian unit by unit.
  chid_fields fields{};
  fields[CHID_FIELD_MANUFACTURER] = u"\u00e9\u4e2d";
  EXPECT_EQ(guid_text(chid_compute(fields)[14].data()), "e6eb9614-86e9-5087-849f-075b19105a3b");
  fields[CHID_FIELD_MANUFACTURER] = std::nullopt;
  EXPECT_EQ(guid_text(chid_compute(fields)[14].data()), ZERO);
}

}  // namespace
