/*
 * Checks how the root node's compatible string is found in a devicetree blob, and how a blob is
 * copied into pages and registered as a firmware configuration table. The reading tests build
 * blobs token by token, bend single fields or words, and place some of them right before an
 * unmapped page, where a stray read faults. The installation tests share one state record:
 * installing notes the pages and the table that was there before, and cleanup uses the record to
 * put that table back and free the pages.
 */
#include "src/boot/devicetree.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/efi/devicetree.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/dt-fixup.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-devicetree-builder.h"

namespace {

using bytes = std::vector<uint8_t>;

// The length is spelled out because a plain literal would end at the first NUL: 12 + 1 for the
// first string and 8 + 1 for the second make 22, the last NUL included.
constexpr std::string_view TWO_STRINGS{"acme,board-a\0acme,soc", 22};

// The maker is a plain function pointer, so a blob is built when its case runs. A size_delta of -1
// passes one byte less than totalsize, which is refused; 4096 claims more than is there, which is
// accepted because totalsize still bounds the reads.
struct compatible_case {
  const char* name;
  devicetree_builder (*make)();
  const char* want;        // the root compatible found; null for none
  int64_t size_delta = 0;  // the size passed, against the blob's own
};

const compatible_case COMPATIBLE_CASES[] = {
    {"valid", [] { return devicetree_default(); }, "acme,board-a"},
    {"one string",
     [] {
       return devicetree_default(std::string_view{"acme,one", 9});
     },
     "acme,one"},
    {"size larger than the blob", [] { return devicetree_default(); }, "acme,board-a", 4096},
    {"nops and other properties first",
     [] {
       devicetree_builder b;
       b.nop()
           .begin_node("")
           .nop()
           .prop("model", "x")
           .nop()
           .prop("#address-cells", "\0\0\0\2")
           .prop("compatible", TWO_STRINGS);
       b.end_node().word(FDT_END);
       return b;
     },
     "acme,board-a"},
    {"compatible after a child node",
     [] {
       // The format puts a node's properties before its children, so the search ends at the first
       // child and does not find a later property.
       devicetree_builder b;
       b.begin_node("").begin_node("cpus").end_node().prop("compatible", TWO_STRINGS).end_node().word(FDT_END);
       return b;
     },
     nullptr},
    {"no root node",
     [] {
       devicetree_builder b;
       b.begin_node("soc").prop("compatible", TWO_STRINGS).end_node().word(FDT_END);
       return b;
     },
     nullptr},
    {"no compatible",
     [] {
       devicetree_builder b;
       b.begin_node("").prop("model", "x").end_node().word(FDT_END);
       return b;
     },
     nullptr},
    {"end token before it",
     [] {
       devicetree_builder b;
       b.begin_node("").word(FDT_END).prop("compatible", TWO_STRINGS);
       return b;
     },
     nullptr},
    {"unknown token before it",
     [] {
       // Nothing tells how much data follows an unknown token, so the search gives up instead of
       // guessing where the next token starts.
       devicetree_builder b;
       b.begin_node("").word(7).prop("compatible", TWO_STRINGS).end_node().word(FDT_END);
       return b;
     },
     nullptr},
    {"root name word missing",
     [] {
       devicetree_builder b;
       b.word(FDT_BEGIN_NODE);
       return b;
     },
     nullptr},
    {"empty value",
     [] {
       devicetree_builder b;
       b.begin_node("").prop("compatible", "").end_node().word(FDT_END);
       return b;
     },
     nullptr},
    {"value without its NUL",
     [] {
       devicetree_builder b;
       b.begin_node("").prop("compatible", "acme").end_node().word(FDT_END);
       return b;
     },
     nullptr},
    {"value past the block",
     [] {
       devicetree_builder b;
       b.begin_node("");
       b.prop_raw(64, b.name_offset("compatible"), std::string_view{"acme,x", 7});
       return b;
     },
     nullptr},
    {"length 0xFFFFFFFE",
     [] {
       // Rounded up to a multiple of 4 in 32 bits, this length wraps to 0, so a bounds check on
       // the rounded value would let it pass.
       devicetree_builder b;
       b.begin_node("");
       b.prop_raw(0xfffffffe, b.name_offset("compatible"), std::string_view{"acme,x", 7}).end_node().word(FDT_END);
       return b;
     },
     nullptr},
    {"other property of length 0xFFFFFFFE",
     [] {
       // The same wrap while skipping a property: with a step of 0 the walk would go on inside
       // this property's own value and take its bytes for tokens.
       devicetree_builder b;
       b.begin_node("");
       b.prop_raw(0xfffffffe, b.name_offset("model"), "x").prop("compatible", TWO_STRINGS).end_node().word(FDT_END);
       return b;
     },
     nullptr},
    {"name offset 0xFFFFFFF8 is another property",
     [] {
       // Adding the 11 bytes of "compatible" and its NUL gives 0x100000003, which is 3 in 32 bits
       // and would seem to lie inside the strings. The property counts as some other one, and the
       // search goes on to the real compatible.
       devicetree_builder b;
       b.begin_node("").prop_raw(2, 0xfffffff8, "x").prop("compatible", TWO_STRINGS).end_node().word(FDT_END);
       return b;
     },
     "acme,board-a"},
    {"name cut by the strings' end",
     [] {
       devicetree_builder b;
       b.strings = "compatible";  // no NUL: the name would end one byte past the block
       b.begin_node("").prop_raw(7, 0, std::string_view{"acme,x", 7}).end_node().word(FDT_END);
       return b;
     },
     nullptr},
    {"property header cut by the block's end",
     [] {
       // A property header is two words, the length and the name offset; here the block ends after
       // the first.
       devicetree_builder b;
       b.begin_node("").word(FDT_PROP).word(4);
       return b;
     },
     nullptr},
    {"bad magic",
     [] {
       // The format's magic, d00dfeed, with its bytes reversed, as it reads in the wrong byte
       // order.
       auto b = devicetree_default();
       b.header.magic = 0xedfe0dd0;
       return b;
     },
     nullptr},
    {"totalsize below the header",
     [] {
       // One byte less than the header's 40.
       auto b = devicetree_default();
       b.header.totalsize = 39;
       return b;
     },
     nullptr},
    {"totalsize past the size given", [] { return devicetree_default(); }, nullptr, -1},
    {"structure offset not a multiple of 4",
     [] {
       // 58 is 14 words and 2 bytes, while tokens are aligned 32-bit words.
       auto b = devicetree_default();
       b.header.off_dt_struct = 58;
       return b;
     },
     nullptr},
    {"structure size not a multiple of 4",
     [] {
       auto b = devicetree_default();
       b.header.size_dt_struct = 6;
       return b;
     },
     nullptr},
    {"empty structure block",
     [] {
       auto b = devicetree_default();
       b.header.size_dt_struct = 0;
       return b;
     },
     nullptr},
    {"structure block overlapping the strings",
     [] {
       // The structure is counted in words, so times 4 gives bytes; the 4 added reach over the
       // start of the strings.
       auto b = devicetree_default();
       b.header.size_dt_struct = static_cast<uint32_t>(b.structure.size() * 4 + 4);
       return b;
     },
     nullptr},
    {"strings past totalsize",
     [] {
       auto b = devicetree_default();
       b.header.size_dt_strings = static_cast<uint32_t>(b.strings.size() + 1);
       return b;
     },
     nullptr},
    {"strings end wrapping 32 bits",
     [] {
       // The sum is 0x100000010, which wraps to 16 in 32 bits and would pass for an end inside the
       // blob.
       auto b = devicetree_default();
       b.header.off_dt_strings = 0xfffffff0;
       b.header.size_dt_strings = 0x20;
       return b;
     },
     nullptr},
    {"structure end wrapping 32 bits",
     [] {
       auto b = devicetree_default();
       b.header.off_dt_struct = 0xfffffff0;
       b.header.size_dt_struct = 0x20;
       return b;
     },
     nullptr},
};

TEST(devicetree, root_compatible_of_hand_built_blobs) {
  for (const compatible_case& c : COMPATIBLE_CASES) {
    SCOPED_TRACE(c.name);
    const bytes blob = c.make().build();
    bytes storage;
    std::span<uint8_t> placed = devicetree_place(storage, blob, 0);
    const size_t size = static_cast<size_t>(static_cast<int64_t>(blob.size()) + c.size_delta);

    const char* found = devicetree_get_compatible(placed.data(), size);
    if (!c.want) {
      EXPECT_EQ(found, nullptr);
      // A blob without a usable compatible is reported as invalid, which callers can tell from a
      // blob that is merely for another board.
      EXPECT_EQ(devicetree_match_by_compatible(placed.data(), size, "acme,board-a"), EFI_INVALID_PARAMETER);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, c.want);
    const auto* at = reinterpret_cast<const uint8_t*>(found);
    // The string is returned in place, not copied, so it lasts only as long as the blob does.
    EXPECT_TRUE(at >= placed.data() && at < placed.data() + placed.size());
    EXPECT_EQ(devicetree_match_by_compatible(placed.data(), size, c.want), EFI_SUCCESS);
  }
}

// Only the first string of the list counts, and it must match to its full length: the second
// string, a shorter prefix and a longer name are all not found.
TEST(devicetree, match_compares_the_first_string_whole) {
  const struct {
    const char* wanted;
    efi_status want;
  } cases[] = {{"acme,board-a", EFI_SUCCESS},
               {"acme,soc", EFI_NOT_FOUND},
               {"acme,board", EFI_NOT_FOUND},
               {"acme,board-ab", EFI_NOT_FOUND},
               {"", EFI_NOT_FOUND}};
  const bytes blob = devicetree_default(TWO_STRINGS).build();
  bytes storage;
  std::span<uint8_t> placed = devicetree_place(storage, blob, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    EXPECT_EQ(devicetree_match_by_compatible(placed.data(), placed.size(), c.wanted), c.want);
  }
}

// The firmware's own blob comes without a size: its header alone bounds the reads.
TEST(devicetree, unbounded_size_reads_within_totalsize) {
  fake_config_tables tables;
  // The placement puts the last byte at the end of a page, so the start is aligned only when the
  // size is a multiple of 4: 125 bytes would grow to 128. The header's totalsize keeps its value.
  bytes blob = devicetree_default().build();
  blob.resize((blob.size() + 3) / 4 * 4);   // padded past totalsize so that it starts aligned
  const void* placed = tables.place(blob);  // its last byte is followed by an unmapped page
  EXPECT_STREQ(devicetree_get_compatible(placed, SIZE_MAX), "acme,board-a");
  EXPECT_EQ(devicetree_match_by_compatible(placed, SIZE_MAX, "acme,board-a"), EFI_SUCCESS);
}

TEST(devicetree, misaligned_blobs_are_refused_unread) {
  const bytes blob = devicetree_default().build();
  for (size_t misalign : {size_t{1}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE(misalign);
    bytes storage;
    std::span<uint8_t> placed = devicetree_place(storage, blob, misalign);
    EXPECT_EQ(devicetree_get_compatible(placed.data(), placed.size()), nullptr);
    EXPECT_EQ(devicetree_match_by_compatible(placed.data(), placed.size(), "acme,board-a"), EFI_INVALID_PARAMETER);
  }
  // Two bytes before an unmapped page, at an address of 2 mod 4: a read of the header faults.
  fake_config_tables tables;
  const void* edge = tables.place(bytes{0xd0, 0x0d});
  ASSERT_EQ(reinterpret_cast<uintptr_t>(edge) % 4, 2u);
  EXPECT_EQ(devicetree_get_compatible(edge, SIZE_MAX), nullptr);
  EXPECT_EQ(devicetree_match_by_compatible(edge, SIZE_MAX, "acme,board-a"), EFI_INVALID_PARAMETER);
}

TEST(devicetree, sizes_below_the_header_are_refused_unread) {
  fake_config_tables tables;
  const bytes blob = devicetree_default().build();
  // Both sizes are multiples of 4, so the start stays aligned and the refusal can come only from
  // the size. 4 bytes hold just the magic, and 36 are one word short of the 40-byte header.
  for (size_t size : {size_t{4}, size_t{36}}) {
    SCOPED_TRACE(size);
    // Followed by an unmapped page: reading the whole header would fault.
    const void* placed = tables.place(std::span<const uint8_t>{blob}.first(size));
    EXPECT_EQ(devicetree_get_compatible(placed, size), nullptr);
    EXPECT_EQ(devicetree_match_by_compatible(placed, size, "acme,board-a"), EFI_INVALID_PARAMETER);
    EXPECT_EQ(devicetree_get_compatible(placed, 0), nullptr);
  }
}

// Bytes that are no devicetree: installation does not look inside a blob.
bytes pattern(size_t n) {
  // The bytes run 1, 8, 15 and so on; steps of 7 pass through all 256 values before repeating, so
  // a copy shifted by a few bytes does not match.
  bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// The constructor puts the fake tables into the firmware before a test body runs, so that
// installation and cleanup act on the same list that table() searches. The state member is what
// links an installation to its cleanup.
class devicetree_install : public stub_test {
 protected:
  fake_config_tables tables;
  devicetree_install_state state{};

  devicetree_install() { tables.install(fw); }

  const void* table() const { return tables.find(DEVICETREE_TABLE_GUID); }
  const uint8_t* pages() const { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(state.page_address)); }
  bool pages_hold(const bytes& blob) const { return std::memcmp(pages(), blob.data(), blob.size()) == 0; }
  efi_memory_type page_type() const { return memory.page_types.at(state.page_address); }
};

// The page count is the length divided by 4096, rounded up: 4097 bytes take 2 pages and 10000 take
// 3. One record serves all rounds, so cleanup must leave it fit for the next installation.
TEST_F(devicetree_install, copies_into_reclaim_pages_and_cleanup_removes_the_table) {
  const struct {
    size_t length;
    uint64_t pages;
  } cases[] = {{1, 1}, {4096, 1}, {4097, 2}, {10000, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const bytes blob = pattern(c.length);
    ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);
    EXPECT_EQ(state.page_count, c.pages);
    EXPECT_EQ(memory.live_pages(), c.pages);
    EXPECT_EQ(page_type(), EfiACPIReclaimMemory);
    EXPECT_EQ(table(), pages());
    EXPECT_TRUE(pages_hold(blob));
    EXPECT_EQ(state.previous_table, nullptr);

    devicetree_cleanup(&state);
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(memory.live_pages(), 0u);
    EXPECT_EQ(state.page_count, 0u);
  }
}

TEST_F(devicetree_install, cleanup_puts_the_earlier_table_back) {
  const bytes firmware_blob = devicetree_default().build();
  tables.add(DEVICETREE_TABLE_GUID, firmware_blob.data());
  const bytes blob = pattern(100);
  ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);
  EXPECT_EQ(state.previous_table, firmware_blob.data());
  EXPECT_EQ(table(), pages());
  ASSERT_EQ(tables.entries.size(), 1u);  // replaced, not added

  devicetree_cleanup(&state);
  EXPECT_EQ(table(), firmware_blob.data());
  EXPECT_EQ(tables.entries.size(), 1u);
  EXPECT_EQ(memory.live_pages(), 0u);
}

// Through one record only the last installation is undone: the earlier blob stays installed.
TEST_F(devicetree_install, cleanup_after_two_installations_undoes_the_last) {
  const bytes first = pattern(10), second = pattern(20);
  ASSERT_EQ(devicetree_install_from_memory(&state, first.data(), first.size()), EFI_SUCCESS);
  const void* first_copy = table();
  // This overwrites the record: the first copy's address survives only as previous_table and its
  // page count is gone, so cleanup can point the table back at it but not free it.
  ASSERT_EQ(devicetree_install_from_memory(&state, second.data(), second.size()), EFI_SUCCESS);
  EXPECT_EQ(state.previous_table, first_copy);

  devicetree_cleanup(&state);
  EXPECT_EQ(table(), first_copy);
  EXPECT_EQ(memory.live_pages(), 1u);
  memory.keep_live("the first blob's pages, still installed as the table");
}

// An answer is a status and, where given, the room the firmware asks for; a call after the last
// answer succeeds. One request for room is met by moving to larger pages and calling again, and a
// second is returned as the failure, so a firmware that keeps asking cannot cause a loop. In that
// case 10000 bytes take 3 pages, and the 20000 asked for next are not allocated.
TEST_F(devicetree_install, firmware_fixups_from_a_script) {
  const struct {
    const char* name;
    std::vector<fake_dt_fixup::answer> script;
    size_t length;
    efi_status want;
    size_t calls;
    uint64_t pages;  // of the copy recorded at the end
  } cases[] = {
      {"applied in place", {{EFI_SUCCESS}}, 5000, EFI_SUCCESS, 1, 2},
      {"more room, once", {{EFI_BUFFER_TOO_SMALL, 10000}}, 100, EFI_SUCCESS, 2, 3},
      // The blob itself must fit whatever the firmware answers.
      {"less room than the blob", {{EFI_BUFFER_TOO_SMALL, 100}}, 5000, EFI_SUCCESS, 2, 2},
      {"more room, twice",
       {{EFI_BUFFER_TOO_SMALL, 10000}, {EFI_BUFFER_TOO_SMALL, 20000}},
       100,
       EFI_BUFFER_TOO_SMALL,
       2,
       3},
      {"refused", {{EFI_DEVICE_ERROR}}, 100, EFI_DEVICE_ERROR, 1, 1},
      {"refused after moving", {{EFI_BUFFER_TOO_SMALL, 10000}, {EFI_UNSUPPORTED}}, 100, EFI_UNSUPPORTED, 2, 3},
      // Counted in 64 bits, the page count cannot wrap to a small one: no allocation can serve it.
      {"room past any allocation", {{EFI_BUFFER_TOO_SMALL, SIZE_MAX}}, 100, EFI_OUT_OF_RESOURCES, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_dt_fixup fixup{handles};
    fixup.script = c.script;
    const bytes blob = pattern(c.length);
    ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), c.want);
    ASSERT_EQ(fixup.calls.size(), c.calls);
    EXPECT_EQ(state.page_count, c.pages);
    EXPECT_EQ(memory.live_pages(), c.pages);  // pages left behind by a move are freed
    EXPECT_EQ(page_type(), EfiACPIReclaimMemory);
    EXPECT_TRUE(pages_hold(blob));
    for (const fake_dt_fixup::call& call : fixup.calls) {
      EXPECT_EQ(call.flags, EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY);
      EXPECT_TRUE(std::equal(call.first_bytes.begin(), call.first_bytes.end(), blob.begin()));
    }
    // The last call ran on the recorded pages, with all of their room.
    EXPECT_EQ(fixup.calls.back().fdt, state.page_address);
    // The firmware is told the size of the whole pages, not of the blob: 3 pages offer 12288 bytes
    // where 10000 were asked for.
    EXPECT_EQ(fixup.calls.back().buffer_size, c.pages * EFI_PAGE_SIZE);
    if (c.want == EFI_SUCCESS) {
      EXPECT_EQ(table(), pages());
      // The mark in the last byte shows that the table names the pages that were fixed up. A new
      // case needs a length that leaves that byte free: 4096 would put the mark on the blob's own
      // last byte, and the comparison with the blob would fail.
      EXPECT_EQ(pages()[c.pages * EFI_PAGE_SIZE - 1], fixup.fixup_mark);
    } else {
      EXPECT_EQ(table(), nullptr);
    }

    // A failed first installation leaves no table to remove, and its pages go all the same.
    devicetree_cleanup(&state);
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(memory.live_pages(), 0u);
    // The next case makes its own fake, so this one leaves the handle list before it goes out of
    // scope.
    handles.uninstall(fixup.handle, EFI_DT_FIXUP_PROTOCOL_GUID);
  }
}

TEST_F(devicetree_install, a_failed_allocation_leaves_the_record_as_it_was) {
  const bytes blob = pattern(100);
  const int earlier_table = 0;
  // An invented earlier installation with no pages behind it, which is why the record is cleared
  // below before any cleanup uses it.
  state = {0x1000, 1, const_cast<int*>(&earlier_table)};
  // Lets 0 allocations through, then fails 1. With (1, 1) further down, the first copy gets its
  // pages and the move does not.
  memory.fail_after(0, 1);
  EXPECT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(state.page_address, 0x1000u);
  EXPECT_EQ(state.page_count, 1u);
  EXPECT_EQ(state.previous_table, &earlier_table);
  EXPECT_EQ(table(), nullptr);
  state = {};

  // The move's allocation failing: the record still names the first pages, which cleanup frees.
  fake_dt_fixup fixup{handles};
  fixup.script = {{EFI_BUFFER_TOO_SMALL, 10000}};
  memory.fail_after(1, 1);
  EXPECT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(state.page_count, 1u);
  EXPECT_EQ(memory.live_pages(), 1u);
  devicetree_cleanup(&state);
  EXPECT_EQ(memory.live_pages(), 0u);
}

// Each firmware call of an installation that moves the blob, failed in turn: the failure is
// returned (or, for the protocol look-up, the fixup is skipped), and cleanup leaves nothing but
// what the firmware itself refused to take back.
TEST_F(devicetree_install, every_failing_call_is_returned_and_cleaned_up) {
  fake_dt_fixup fixup{handles};
  const bytes blob = pattern(100);
  // Every attempt starts from the same script, so the calls come in the same order and the k-th
  // one matches the k-th name from the trial run.
  auto attempt = [&] {
    fixup.calls.clear();
    fixup.script = {{EFI_BUFFER_TOO_SMALL, 10000}};
    return devicetree_install_from_memory(&state, blob.data(), blob.size());
  };
  fw.reset_calls();
  ASSERT_EQ(attempt(), EFI_SUCCESS);
  // Taken before the cleanup, whose own calls must not enter the list.
  const std::vector<const char*> calls = fw.calls();
  devicetree_cleanup(&state);
  ASSERT_EQ(memory.live_pages(), 0u);

  for (size_t k = 1; k <= calls.size(); k++) {
    const std::string name = calls[k - 1];
    SCOPED_TRACE(name);
    fw.reset_calls();
    fw.fail_call(k, EFI_DEVICE_ERROR);
    const efi_status s = attempt();
    fw.reset_calls();
    // CopyMem returns no status, so there is no failure to pass on, and without the protocol the
    // blob is installed as it is. The other calls hand their status back, even FreePages, though
    // it concerns only the old pages.
    if (name == "LocateProtocol" || name == "CopyMem")
      EXPECT_EQ(s, EFI_SUCCESS);
    else
      EXPECT_EQ(s, EFI_DEVICE_ERROR);
    if (name == "FreePages")
      memory.keep_live("the old pages the firmware refused to free");
    devicetree_cleanup(&state);
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(state.page_count, 0u);
  }
}

TEST_F(devicetree_install, cleanup_keeps_pages_the_table_still_points_at) {
  const bytes blob = pattern(100);
  ASSERT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), EFI_SUCCESS);
  const devicetree_install_state before = state;
  // With the change refused, the table still points at the copy, and freeing the pages would leave
  // it dangling. The record keeps its count too, so it still describes what is installed.
  tables.install_status = EFI_DEVICE_ERROR;
  devicetree_cleanup(&state);
  EXPECT_EQ(table(), pages());
  EXPECT_EQ(state.page_count, before.page_count);
  EXPECT_EQ(memory.live_pages(), before.page_count);
  memory.keep_live("the copy the table still names");

  // Nothing recorded: nothing to undo, no firmware call.
  devicetree_install_state empty{};
  fw.reset_calls();
  devicetree_cleanup(&empty);
  EXPECT_EQ(fw.call_count(), 0u);
}

TEST_F(devicetree_install, an_empty_blob_is_a_programming_error) {
  // A pointer that is not null with a length of 0, so it is the length half of the condition that
  // fails.
  const uint8_t byte = 0;
  EXPECT_EXIT(devicetree_install_from_memory(&state, &byte, 0), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'dtb_buffer && dtb_length > 0' failed");
  EXPECT_EXIT(devicetree_get_compatible(nullptr, 64), ::testing::ExitedWithCode(FAKE_HALT_EXIT),
              "Assertion 'blob' failed");
}

}  // namespace
