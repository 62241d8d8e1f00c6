#include "src/boot/devicetree.h"

#include <string>
#include <vector>

#include "platform/efi/devicetree.h"
#include "test/fake-firmware/config-tables.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-devicetree-builder.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr std::string_view TWO_STRINGS{"acme,board-a\0acme,soc", 22};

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
       devicetree_builder b;
       b.begin_node("");
       b.prop_raw(0xfffffffe, b.name_offset("compatible"), std::string_view{"acme,x", 7}).end_node().word(FDT_END);
       return b;
     },
     nullptr},
    {"other property of length 0xFFFFFFFE",
     [] {
       devicetree_builder b;
       b.begin_node("");
       b.prop_raw(0xfffffffe, b.name_offset("model"), "x").prop("compatible", TWO_STRINGS).end_node().word(FDT_END);
       return b;
     },
     nullptr},
    {"name offset 0xFFFFFFF8 is another property",
     [] {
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
       devicetree_builder b;
       b.begin_node("").word(FDT_PROP).word(4);
       return b;
     },
     nullptr},
    {"bad magic",
     [] {
       auto b = devicetree_default();
       b.header.magic = 0xedfe0dd0;
       return b;
     },
     nullptr},
    {"totalsize below the header",
     [] {
       auto b = devicetree_default();
       b.header.totalsize = 39;
       return b;
     },
     nullptr},
    {"totalsize past the size given", [] { return devicetree_default(); }, nullptr, -1},
    {"structure offset not a multiple of 4",
     [] {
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
      EXPECT_EQ(devicetree_match_by_compatible(placed.data(), size, "acme,board-a"), EFI_INVALID_PARAMETER);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, c.want);
    const auto* at = reinterpret_cast<const uint8_t*>(found);
    EXPECT_TRUE(at >= placed.data() && at < placed.data() + placed.size());
    EXPECT_EQ(devicetree_match_by_compatible(placed.data(), size, c.want), EFI_SUCCESS);
  }
}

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
  for (size_t size : {size_t{4}, size_t{36}}) {
    SCOPED_TRACE(size);
    // Followed by an unmapped page: reading the whole header would fault.
    const void* placed = tables.place(std::span<const uint8_t>{blob}.first(size));
    EXPECT_EQ(devicetree_get_compatible(placed, size), nullptr);
    EXPECT_EQ(devicetree_match_by_compatible(placed, size, "acme,board-a"), EFI_INVALID_PARAMETER);
    EXPECT_EQ(devicetree_get_compatible(placed, 0), nullptr);
  }
}

}  // namespace
