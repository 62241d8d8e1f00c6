/*
 * Checks how UEFI device paths, chains of nodes that start with a type, a subtype and a length,
 * are turned into text, walked, cut short and searched for a URL. Paths are built node by node as
 * byte vectors, viewed in place, and the results compared with expected text, offsets, bytes and
 * statuses. The built-in text is under test until a fake text converter is installed, so the order
 * of steps within a test matters. Offsets count bytes: 4 for a header plus the data, with no
 * padding between nodes.
 */
#include "src/boot/device-path-util.h"

#include <cstring>
#include <string>
#include <vector>

#include "src/boot/util.h"
#include "test/fake-firmware/device-path-to-text.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"

namespace {

class device_path : public stub_test {
 protected:
  // The text of a path, or the failure status as text, so tables can hold both.
  std::u16string text_of(const efi_device_path_protocol* path, efi_status* out_status = nullptr) {
    // A block of its own, which must stay in the owner on failure.
    pool_ptr<char16_t> text{static_cast<char16_t*>(xmalloc(sizeof(char16_t)))};
    // Kept only for comparison: on success the owner may hold another block, but on failure it
    // must still hold this one, so a caller's earlier string is not lost.
    const char16_t* sentinel = text.get();
    efi_status s = device_path_to_str(path, &text);
    if (out_status)
      *out_status = s;
    if (s != EFI_SUCCESS) {
      EXPECT_EQ(text.get(), sentinel);
      return u"<failed>";
    }
    EXPECT_NE(text.get(), nullptr);
    return text ? std::u16string(text.get()) : u"<null>";
  }
};

// One filler byte in front makes the path start at offset 1 of aligned storage, an odd address.
// The result has to be viewed at offset 1, or the filler is read as a node type.
std::vector<uint8_t> at_odd_address(const std::vector<uint8_t>& path) {
  std::vector<uint8_t> shifted{0xee};
  shifted.insert(shifted.end(), path.begin(), path.end());
  return shifted;
}

// The separator depends on the node being added, not on the one before it: a file node or an
// instance end takes a backslash, an unknown node a slash, the first node none. An unknown node
// followed by a file named \EFI\a.efi therefore shows two backslashes, one as separator and one
// from the name.
TEST_F(device_path, text_built_from_nodes_without_the_protocol) {
  // Data is printed in memory order with leading zeros, so 00 1f gives 001f. Likewise pci(2, 1)
  // stores the function before the device and gives 0102.
  const uint8_t pci_data[] = {0x00, 0x1f};
  struct text_case {
    const char* name;
    std::vector<uint8_t> path;
    std::u16string_view want;
  } cases[] = {
      {"one file node", device_path_builder{}.file(u"\\EFI\\Boot\\a.efi").end(), u"\\EFI\\Boot\\a.efi"},
      {"file nodes joined by a backslash", device_path_builder{}.file(u"\\EFI").file(u"Boot").file(u"a.efi").end(),
       u"\\EFI\\Boot\\a.efi"},
      {"unknown node with data, then a file",
       device_path_builder{}.node(HARDWARE_DEVICE_PATH, HW_PCI_DP, pci_data).file(u"\\EFI\\a.efi").end(),
       u"Path(1,1,001f)\\\\EFI\\a.efi"},
      {"node without data has no comma after the subtype", device_path_builder{}.node(0x05, 0x01).end(), u"Path(5,1)"},
      {"unknown nodes joined by a slash", device_path_builder{}.pci(2, 1).node(0x05, 0x01).end(),
       u"Path(1,1,0102)/Path(5,1)"},
      {"instance end", device_path_builder{}.file(u"a").instance_end().file(u"b").end(), u"a\\,\\b"},
      {"instance end first", device_path_builder{}.instance_end().file(u"b").end(), u",\\b"},
      // A name that fills its node without a NUL ends with the node, not with what follows.
      {"name without NUL",
       device_path_builder{}
           .node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, std::vector<uint8_t>{'a', 0, 'b', 0})
           .node(0x05, 0x01)
           .end(),
       u"ab/Path(5,1)"},
      {"odd byte after a name is ignored",
       device_path_builder{}.node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, std::vector<uint8_t>{'a', 0, 'b'}).end(), u"a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(as_device_path(c.path)), c.want);
    // Nodes carry no alignment: the same path one byte off must read the same.
    auto shifted = at_odd_address(c.path);
    EXPECT_EQ(text_of(as_device_path(shifted, 1)), c.want);
  }
}

TEST_F(device_path, firmware_text_is_used_when_the_protocol_is_present) {
  fake_device_path_to_text to_text;
  to_text.install(handles);
  auto path = device_path_builder{}.pci(0x1f, 2).file(u"\\EFI\\a.efi").end();

  // The firmware's text is returned as it stands; the built-in text would show the PCI node as
  // Path(1,1,021f).
  EXPECT_EQ(text_of(as_device_path(path)), u"Pci(0x1f,0x2)/\\EFI\\a.efi");
  EXPECT_EQ(to_text.calls, 1u);
  EXPECT_FALSE(to_text.last_display_only);
  EXPECT_FALSE(to_text.last_allow_shortcuts);

  // A refusal is passed on as a failure, with no falling back to the built-in text.
  to_text.refuse = true;
  efi_status s = EFI_SUCCESS;
  text_of(as_device_path(path), &s);
  EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
}

// A path of only its end node has no text; reporting success with no string made callers
// assert on the null.
TEST_F(device_path, end_only_path_fails_with_and_without_the_protocol) {
  auto path = device_path_builder{}.end();
  efi_status s = EFI_SUCCESS;
  text_of(as_device_path(path), &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);

  // Installing the fake halfway runs the same path through both branches. The count of 0 shows
  // that the empty path is caught before the firmware is asked.
  fake_device_path_to_text to_text;
  to_text.install(handles);
  text_of(as_device_path(path), &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  EXPECT_EQ(to_text.calls, 0u);
}

struct malformed_case {
  const char* name;
  std::vector<uint8_t> path;
  size_t nodes;       // good nodes before the bad one
  size_t stopped_at;  // offset of the bad node
};

// Length includes the node's own 4-byte header, so 4 is the least it can be; a walk that accepted
// 0 would stay on the same node for ever. Offset 8 is the size of the good file node: 4 for the
// header, 2 for the letter, 2 for its NUL.
std::vector<malformed_case> malformed_paths() {
  return {
      {"Length 0 first", device_path_builder{}.node_with_length(0x01, 0x01, 0).end(), 0, 0},
      {"Length 3 first", device_path_builder{}.node_with_length(0x01, 0x01, 3).end(), 0, 0},
      {"Length 0 after a good node", device_path_builder{}.file(u"a").node_with_length(0x04, 0x04, 0).end(), 1, 8},
      {"Length 2 on an instance end", device_path_builder{}.file(u"a").node_with_length(0x7f, 0x01, 2).end(), 1, 8},
  };
}

// Paths come from outside: a node shorter than its header stops every walk with a failure,
// where it used to halt the boot.
TEST_F(device_path, short_node_stops_every_walk) {
  fake_device_path_to_text to_text;
  for (bool with_protocol : {false, true}) {
    if (with_protocol)
      to_text.install(handles);
    for (const auto& c : malformed_paths()) {
      SCOPED_TRACE(std::string(c.name) + (with_protocol ? " (protocol)" : ""));
      const efi_device_path_protocol* path = as_device_path(c.path);
      efi_status s = EFI_SUCCESS;
      text_of(path, &s);
      EXPECT_EQ(s, EFI_INVALID_PARAMETER);
      EXPECT_EQ(device_path_end_node(path), nullptr);

      device_path_walker walker = device_path_walk(path);
      size_t nodes = 0;
      while (device_path_walker_next(&walker))
        nodes++;
      EXPECT_EQ(walker.status, EFI_INVALID_PARAMETER);
      EXPECT_EQ(nodes, c.nodes);
      // The walker stays on the bad node, so a caller can see where the path broke; its end stays
      // null because no end node was reached.
      EXPECT_EQ(walker.at, c.path.data() + c.stopped_at);
      EXPECT_EQ(walker.end, nullptr);
    }
  }
  EXPECT_EQ(to_text.calls, 0u);  // the firmware never sees a malformed path

  auto zero = device_path_builder{}.node_with_length(0x01, 0x01, 0).end();
  EXPECT_EQ(device_path_next_node(as_device_path(zero)), nullptr);
  auto good = device_path_builder{}.pci(1, 0).end();
  EXPECT_EQ(device_path_next_node(as_device_path(good)), as_device_path(good, 6));
}

// Two things must hold for a node: 4 header bytes remain, and the length they give fits. With 3
// bytes the first fails; with 9 the second does, since the node claims 10. With 13 the file node
// is good, but 3 of the end node's 4 bytes are left, so the walk stops at offset 10.
TEST_F(device_path, walk_of_a_buffer_never_leaves_it) {
  auto whole = device_path_builder{}.file(u"ab").end();  // node of 10 bytes, end of 4
  struct bound_case {
    const char* name;
    size_t size;
    efi_status want;
    size_t nodes;
    size_t stopped_at;  // offset of the node the walk stopped at
  } cases[] = {
      {"whole path", whole.size(), EFI_SUCCESS, 1, 10},
      {"end node cut", whole.size() - 1, EFI_BAD_BUFFER_SIZE, 1, 10},
      {"end node missing", 10, EFI_BAD_BUFFER_SIZE, 1, 10},
      {"node runs past the buffer", 9, EFI_BAD_BUFFER_SIZE, 0, 0},
      {"header cut", 3, EFI_BAD_BUFFER_SIZE, 0, 0},
      {"empty buffer", 0, EFI_BAD_BUFFER_SIZE, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size copy, so a sanitizer sees any read past it.
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(c.size));
    bytes.shrink_to_fit();
    device_path_walker walker = device_path_walk_bytes(bytes);
    size_t nodes = 0;
    while (device_path_walker_next(&walker))
      nodes++;
    EXPECT_EQ(walker.status, c.want);
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(walker.at, bytes.data() + c.stopped_at);
    // The end node counts only when it lies wholly inside the buffer.
    const void* want_end = c.want == EFI_SUCCESS ? bytes.data() + c.stopped_at : nullptr;
    EXPECT_EQ(static_cast<const void*>(walker.end), want_end);
    EXPECT_EQ(device_path_walker_next(&walker), nullptr);  // stays stopped
  }
}

TEST_F(device_path, end_node_steps_over_instance_ends) {
  auto path = device_path_builder{}.pci(1, 0).instance_end().file(u"x").end();
  // The nodes take 6, 4, 8 and 4 bytes, so the end node lies at 22 - 4 = 18. The instance end at
  // offset 6 has the same type and differs only in its subtype.
  EXPECT_EQ(device_path_end_node(as_device_path(path)), as_device_path(path, path.size() - 4));
  auto end_only = device_path_builder{}.end();
  EXPECT_EQ(device_path_end_node(as_device_path(end_only)), as_device_path(end_only));
  EXPECT_TRUE(device_path_is_end(as_device_path(end_only)));
  EXPECT_FALSE(device_path_is_end(as_device_path(device_path_builder{}.instance_end().end())));
}

TEST_F(device_path, replace_node_keeps_only_what_comes_before_the_node) {
  auto path = device_path_builder{}.pci(1, 0).pci(2, 0).file(u"x").end();
  // Bare bytes without an end node: the node alone is copied, and the result gets an end node of
  // its own.
  auto new_node = device_path_builder{}.node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<uint8_t>(38, 7)).bytes;
  // The place to cut is given by address, so this has to point into the same vector that is passed
  // as the path.
  auto second = as_device_path(path, 6);
  struct replace_case {
    const char* name;
    const efi_device_path_protocol* node;
    const efi_device_path_protocol* new_node;
    std::vector<uint8_t> want;
  } cases[] = {
      {"truncate at the second node", second, nullptr, device_path_builder{}.pci(1, 0).end()},
      {"replace the second node and everything after it", second, as_device_path(new_node),
       device_path_builder{}.pci(1, 0).node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<uint8_t>(38, 7)).end()},
      {"replace at the start", as_device_path(path), as_device_path(new_node),
       device_path_builder{}.node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<uint8_t>(38, 7)).end()},
      {"cut at the start", as_device_path(path), nullptr, device_path_builder{}.end()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_ptr<efi_device_path_protocol> result = device_path_replace_node(as_device_path(path), c.node, c.new_node);
    // Fatal, so that the comparison below cannot read past the block. Replacing the second node
    // takes 6 + 42 + 4 = 52 bytes, cutting there 6 + 4 = 10.
    ASSERT_EQ(memory.pool.at(result.get()), c.want.size());  // exactly the size it needs
    EXPECT_EQ(std::memcmp(result.get(), c.want.data(), c.want.size()), 0);
  }
}

// The search crosses instance ends and is settled by the first URI node, even an empty one; a node
// too short to step over ends it with nothing. The URI bytes are UTF-8, so c3 a4 becomes the
// single character U+00E4.
TEST_F(device_path, url_comes_from_the_first_uri_node) {
  struct url_case {
    const char* name;
    std::vector<uint8_t> path;
    const char16_t* want;  // null: no URL
  } cases[] = {
      {"URI after other nodes", device_path_builder{}.pci(1, 0).uri("http://boot.example/\xc3\xa4.efi").end(),
       u"http://boot.example/\u00e4.efi"},
      {"first URI decides", device_path_builder{}.uri("http://a/").uri("http://b/").end(), u"http://a/"},
      {"empty first URI gives nothing", device_path_builder{}.uri("").uri("http://b/").end(), nullptr},
      {"URI after an instance end", device_path_builder{}.pci(1, 0).instance_end().uri("http://c/").end(),
       u"http://c/"},
      {"no URI node", device_path_builder{}.pci(1, 0).file(u"a").end(), nullptr},
      {"short node before the URI", device_path_builder{}.node_with_length(1, 1, 2).uri("http://d/").end(), nullptr},
  };
  int handle = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handle list outlives a case, so the previous path is removed first, or the look-up could
    // find it again.
    handles.entries.clear();
    handles.add(&handle, EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(c.path.data()));
    pool_ptr<char16_t> url = device_url_from_handle(&handle);
    if (!c.want)
      EXPECT_EQ(url.get(), nullptr);
    else
      EXPECT_EQ(std::u16string(url.get()), c.want);
  }
  handles.entries.clear();
  EXPECT_EQ(device_url_from_handle(&handle).get(), nullptr);  // no device path on the handle
  EXPECT_EQ(device_url_from_handle(nullptr).get(), nullptr);
}

// Each statement runs in a child process, because the halt ends the process. The exit code and the
// message together show which assertion stopped it.
TEST_F(device_path, null_arguments_are_assertions) {
  pool_ptr<char16_t> text;
  EXPECT_EXIT(device_path_to_str(nullptr, &text), ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'dp' failed");
  EXPECT_EXIT(device_path_is_end(nullptr), ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'dp' failed");
  auto path = device_path_builder{}.end();
  EXPECT_EXIT(device_path_replace_node(nullptr, as_device_path(path), nullptr),
              ::testing::ExitedWithCode(FAKE_HALT_EXIT), "Assertion 'path' failed");
}

}  // namespace
