/*
 * Checks the two steps taken for Apple firmware: reading a properties blob into a node appended to
 * the boot page's extra-data chain, and calling the set-os protocol on listed machines. Fake
 * protocols are installed in the handle list, the code under test runs, and the tests then look at
 * the chain, the recorded calls, the log and the live pool blocks. The machine's name comes from
 * SMBIOS records, either through a protocol or through a table found by its entry point, so the
 * entry-point check and the table walk are tested on raw bytes as well.
 */
#include "kernel/efi/apple-quirks.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/smbios.h"
#include "test/fake-firmware/apple.h"
#include "test/fake-firmware/smbios.h"
#include "test/unit/kernel/efi-test-env.h"

namespace {

// A system record whose product name is the second string.
std::vector<uint8_t> system_record(const std::string& product) {
  // The formatted bytes follow a 4-byte record header, so the 2 lands at offset 5, the
  // product-name byte, and selects the second string.
  return fake_smbios_record(1, {1, 2, 0, 0}, {"Apple Inc.", product});
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> all;
  for (const auto& r : records)
    all.insert(all.end(), r.begin(), r.end());
  return all;
}

// The 31-byte entry point naming a table, both checksums right.
std::vector<uint8_t> entry_point(uint32_t address, uint16_t length) {
  std::vector<uint8_t> ep(31, 0);
  std::memcpy(&ep[0], "_SM_", 4);
  ep[5] = 31;
  ep[6] = 2;
  ep[7] = 8;
  std::memcpy(&ep[16], "_DMI_", 5);
  std::memcpy(&ep[22], &length, 2);
  std::memcpy(&ep[24], &address, 4);
  uint8_t sum = 0;
  // The inner sum over bytes 16 to 30 must be settled first, because its checksum byte 21 also
  // counts in the outer sum over all 31.
  for (size_t i = 16; i < 31; i++)
    sum = static_cast<uint8_t>(sum + ep[i]);
  ep[21] = static_cast<uint8_t>(-sum);
  sum = 0;
  for (size_t i = 0; i < 31; i++)
    sum = static_cast<uint8_t>(sum + ep[i]);
  ep[4] = static_cast<uint8_t>(-sum);
  return ep;
}

// Holds a boot page whose chain links are real addresses in the test process. Nodes left in the
// chain are freed as pool blocks, so a test that links in a node of its own must take it out
// before it ends.
class apple_test : public efi_test {
 protected:
  boot_param_page page{};

  std::vector<uint8_t> node_bytes() const {
    const auto* node = reinterpret_cast<const extra_data_node*>(page.setup_header.extra_data_head);
    const auto* bytes = reinterpret_cast<const uint8_t*>(node);
    return {bytes, bytes + sizeof *node + node->length};
  }
  void free_chain() {
    for (uint64_t at = page.setup_header.extra_data_head; at != 0;) {
      auto* node = reinterpret_cast<extra_data_node*>(at);
      at = node->next;
      firmware.boot_services.FreePool(node);
    }
    page.setup_header.extra_data_head = 0;
  }
  ~apple_test() override { free_chain(); }
};

// The expected node byte for byte: a zero link in bytes 0 to 7, the type at 8, the blob's length
// at 12 and the blob from 16.
std::vector<uint8_t> properties_node(const std::vector<uint8_t>& blob) {
  std::vector<uint8_t> out(16, 0);
  out[8] = 5;
  uint32_t length = static_cast<uint32_t>(blob.size());
  std::memcpy(&out[12], &length, 4);
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

TEST_F(apple_test, the_properties_blob_becomes_a_node_at_the_end_of_the_chain) {
  fake_apple_properties properties;
  properties.blob = {1, 2, 3, 4, 5, 6, 7};
  properties.install(handles);
  extra_data_node earlier{0, EXTRA_DATA_PCI_ROM, 0};
  page.setup_header.extra_data_head = reinterpret_cast<uintptr_t>(&earlier);
  apple_properties_attach(&page);
  ASSERT_NE(earlier.next, 0u);
  // The first node lives on the stack, so the head moves past it; otherwise free_chain would hand
  // it to FreePool.
  page.setup_header.extra_data_head = earlier.next;
  EXPECT_EQ(node_bytes(), properties_node(properties.blob));
  EXPECT_EQ(firmware.pool_blocks.begin()->second, EfiLoaderData);
  EXPECT_EQ(live_pool(), 1u);
  EXPECT_EQ(log(), "");
}

TEST_F(apple_test, a_blob_that_grows_is_read_again_a_bounded_number_of_times) {
  struct growth_case {
    const char* name;
    size_t growing_reads;
    bool want_node;
    size_t want_calls;  // the size query and every read
  };
  // Each growing read adds 50 bytes. Two of them make 1 size query + 2 growing reads + 1 good read
  // = 4 calls and a blob of 100 + 2 * 50 = 200 bytes. A blob that keeps growing ends after
  // APPLE_PROPERTIES_TRIES reads with no node.
  const growth_case cases[] = {
      {"grows twice", 2, true, 4},
      {"keeps growing", 1000, false, 1 + APPLE_PROPERTIES_TRIES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_apple_properties properties;
    properties.blob = std::vector<uint8_t>(100, 0x42);
    properties.growth = 50;
    properties.growing_reads = c.growing_reads;
    // The fake of the round before has gone out of scope, so its entry must leave the list before
    // the new one is installed.
    handles.entries.clear();
    properties.install(handles);
    apple_properties_attach(&page);
    EXPECT_EQ(properties.calls, c.want_calls);
    if (c.want_node) {
      EXPECT_EQ(node_bytes(), properties_node(properties.blob));
      EXPECT_EQ(properties.blob.size(), 200u);
    } else {
      EXPECT_EQ(page.setup_header.extra_data_head, 0u);
    }
    free_chain();
    // Freeing the chain first leaves only blocks lost in the retries to be counted.
    EXPECT_EQ(live_pool(), 0u);
  }
}

TEST_F(apple_test, no_node_without_a_usable_blob) {
  struct refusal_case {
    const char* name;
    uint64_t version;
    std::vector<uint8_t> blob;
    efi_status read_status;
    int fail_pool_after;
    std::string want_log;
  };
  // Only the unknown version and the failed allocation are logged; an empty blob and a failed read
  // pass silently. A fail_pool_after of 0 makes the first allocation fail, -1 none.
  const refusal_case cases[] = {
      {"another version", 0x20000, {1}, EFI_SUCCESS, -1, "EFI stub: ERROR: Unsupported properties proto version\r\n"},
      {"an empty blob", APPLE_PROPERTIES_VERSION, {}, EFI_SUCCESS, -1, ""},
      {"a failed read", APPLE_PROPERTIES_VERSION, {1, 2}, EFI_DEVICE_ERROR, -1, ""},
      {"no memory",
       APPLE_PROPERTIES_VERSION,
       {1, 2},
       EFI_SUCCESS,
       0,
       "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
  };
  apple_properties_attach(&page);  // no protocol at all
  EXPECT_EQ(page.setup_header.extra_data_head, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_apple_properties properties;
    properties.proto.version = c.version;
    properties.blob = c.blob;
    properties.read_status = c.read_status;
    handles.entries.clear();
    console.outputs.clear();
    properties.install(handles);
    firmware.fail_pool_after = c.fail_pool_after;
    apple_properties_attach(&page);
    firmware.fail_pool_after = -1;
    EXPECT_EQ(page.setup_header.extra_data_head, 0u);
    EXPECT_EQ(log(), c.want_log);
    EXPECT_EQ(live_pool(), 0u);
  }
}

TEST_F(apple_test, the_listed_machines_get_the_set_os_calls_their_protocol_version_allows) {
  struct set_os_case {
    const char* name;
    std::string product;
    uint64_t version;
    bool firmware_32bit;
    std::vector<std::string> want_calls;
  };
  // The protocol version decides the calls: 0 gives none, 1 the version call, 2 and 3 the vendor
  // call and then the version call. The name must match as a whole, so one digit more, less or
  // different means no call.
  const set_os_case cases[] = {
      {"listed, version 2", "MacBookPro11,3", 2, false, {"vendor:Apple Inc.", "version:Mac OS X 10.9"}},
      {"the last listed", "MacBookPro16,4", 3, false, {"vendor:Apple Inc.", "version:Mac OS X 10.9"}},
      {"version 1", "MacBookPro15,1", 1, false, {"version:Mac OS X 10.9"}},
      {"version 0", "MacBookPro15,1", 0, false, {}},
      {"the last digit differs", "MacBookPro16,2", 2, false, {}},
      {"a longer name", "MacBookPro16,41", 2, false, {}},
      {"a shorter name", "MacBookPro16,", 2, false, {}},
      {"32-bit firmware", "MacBookPro11,3", 2, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handles.entries.clear();
    fake_kernel_smbios smbios{handles};
    smbios.records = {fake_smbios_record(0, {1}, {"bios"}), system_record(c.product)};
    fake_apple_set_os set_os(c.version);
    set_os.install(handles);
    efi_state.firmware_is_32bit = c.firmware_32bit;
    apple_set_os_apply();
    efi_state.firmware_is_32bit = false;
    EXPECT_EQ(set_os.calls, c.want_calls);
  }
}

TEST_F(apple_test, failed_set_os_calls_are_reported) {
  fake_kernel_smbios smbios{handles};
  smbios.records = {system_record("MacBookPro14,3")};
  fake_apple_set_os set_os(2);
  set_os.vendor_status = EFI_UNSUPPORTED;
  set_os.version_status = EFI_DEVICE_ERROR;
  set_os.install(handles);
  apple_set_os_apply();
  EXPECT_EQ(log(),
            "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
            "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n");
  // A failed vendor call doesn't stop the version call.
  EXPECT_EQ(set_os.calls.size(), 2u);
}

TEST_F(apple_test, a_system_record_too_short_for_its_name_byte_gets_no_call) {
  fake_kernel_smbios smbios{handles};
  // Length 5: the product-name byte at offset 5 would be the first string's first byte.
  smbios.records = {fake_smbios_record(1, {1}, {"\x02", "MacBookPro11,3"})};
  fake_apple_set_os set_os(2);
  set_os.install(handles);
  apple_set_os_apply();
  // Read anyway, offset 5 would give 0x02 and so select the second string, a listed machine, and a
  // call would be recorded.
  EXPECT_TRUE(set_os.calls.empty());
}

TEST_F(apple_test, without_the_smbios_protocol_the_table_names_the_machine) {
  std::vector<uint8_t> table =
      joined({fake_smbios_record(0, {1}, {"bios"}), fake_smbios_record(2, {}, {}), system_record("MacBookPro13,3")});
  // The entry point has only 32 bits for the table's address, so the table must be placed low
  // enough for the cast below to lose nothing.
  auto* placed = static_cast<uint8_t*>(firmware.tables.place(table, true));
  std::vector<uint8_t> ep =
      entry_point(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(placed)), static_cast<uint16_t>(table.size()));
  firmware.tables.add(SMBIOS_TABLE_GUID, firmware.tables.place(ep, true));
  firmware.tables.sync();
  fake_apple_set_os set_os(1);
  set_os.install(handles);
  apple_set_os_apply();
  EXPECT_EQ(set_os.calls, std::vector<std::string>{"version:Mac OS X 10.9"});
}

TEST_F(apple_test, the_entry_point_needs_both_anchors_and_both_checksums) {
  std::vector<uint8_t> good = entry_point(0x000f1000, 0x123);
  uint32_t address = 0;
  uint16_t length = 0;
  ASSERT_TRUE(smbios_entry_point_table({good.data(), good.size()}, &address, &length));
  EXPECT_EQ(address, 0x000f1000u);
  EXPECT_EQ(length, 0x123);
  struct broken_case {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  const broken_case cases[] = {
      {"anchor", 0, '-'},
      {"intermediate anchor", 17, 'X'},
      {"checksum", 4, 0},
      {"intermediate checksum", 21, 0},
      {"a length beyond the bytes", 5, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> ep = good;
    // The extra 1 makes even a value of 0 change the byte. The length case turns 31 into 31 + 40 +
    // 1 = 72, more than the 31 bytes given.
    ep[c.offset] = static_cast<uint8_t>(ep[c.offset] + c.value + 1);
    EXPECT_FALSE(smbios_entry_point_table({ep.data(), ep.size()}, &address, &length));
  }
  EXPECT_FALSE(smbios_entry_point_table({good.data(), 30}, &address, &length));
}

TEST_F(apple_test, the_table_walk_stops_at_its_end_and_at_the_end_record) {
  struct walk_case {
    const char* name;
    std::vector<uint8_t> table;
    const char* want;  // null: no name
  };
  std::vector<uint8_t> unterminated = joined({fake_smbios_record(0, {1}, {"bios"}), system_record("MacBookPro11,3")});
  unterminated.resize(unterminated.size() - 2);  // the name's NUL and the set's end gone
  std::vector<uint8_t> open_set = fake_smbios_record(0, {1}, {"bios"});
  open_set.pop_back();  // the set's second NUL gone: the walk runs to the table's end
  // Every case but the first yields null: the type 127 record ends the walk before the system
  // record is reached, a length of 2 is below the 4-byte header and can't be stepped over, and 200
  // formatted bytes don't fit in a table of 5.
  const walk_case cases[] = {
      {"found after others",
       joined({fake_smbios_record(0, {1}, {"bios"}), fake_smbios_record(3, {}, {}), system_record("Mac")}), "Mac"},
      {"the end record first", joined({fake_smbios_record(127, {}, {}), system_record("Mac")}), nullptr},
      {"too short a system record", fake_smbios_record(1, {2}, {"a", "b"}), nullptr},
      {"a name running past the end", unterminated, nullptr},
      {"a string set running past the end", open_set, nullptr},
      {"a formatted area running past the end", {0, 200, 0, 0, 1}, nullptr},
      {"fewer than four bytes", {1, 6, 0}, nullptr},
      {"a length below the header", joined({{0, 2, 0, 0, 0, 0}, system_record("Mac")}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact copy, so a read past the end is caught by the sanitizers.
    std::vector<uint8_t> exact(c.table);
    const char* got = smbios_product_name_in({exact.data(), exact.size()});
    if (c.want)
      EXPECT_STREQ(got, c.want);
    else
      EXPECT_EQ(got, nullptr);
  }
}

TEST_F(apple_test, both_steps_run_together) {
  fake_apple_properties properties;
  properties.blob = {9, 8, 7};
  properties.install(handles);
  fake_kernel_smbios smbios{handles};
  smbios.records = {system_record("MacBookPro15,3")};
  fake_apple_set_os set_os(2);
  set_os.install(handles);
  apple_quirks_apply(&page);
  EXPECT_EQ(node_bytes(), properties_node(properties.blob));
  EXPECT_EQ(set_os.calls.size(), 2u);

  // On 32-bit firmware neither protocol is called.
  free_chain();
  // Chain and call list are both emptied first, so anything found afterwards comes from the 32-bit
  // run.
  set_os.calls.clear();
  efi_state.firmware_is_32bit = true;
  apple_quirks_apply(&page);
  efi_state.firmware_is_32bit = false;
  EXPECT_EQ(page.setup_header.extra_data_head, 0u);
  EXPECT_TRUE(set_os.calls.empty());
}

}  // namespace
