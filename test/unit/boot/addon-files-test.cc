#include "src/boot/addon-files.h"

#include <string>
#include <vector>

#include "src/boot/efi-file.h"
#include "src/boot/efi-log.h"
#include "src/boot/util.h"
#include "test/fake-firmware/file-system.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"

namespace {

std::vector<std::u16string> names_of(const addon_name_list& list) {
  std::vector<std::u16string> names;
  for (size_t i = 0; i < list.count; i++)
    names.emplace_back(list.names[i]);
  return names;
}

TEST(addon_names, only_visible_ascii_names_ending_in_addon_efi_are_candidates) {
  struct name_case {
    std::u16string name;
    bool candidate;
  };
  const name_case cases[] = {
      {u"a.addon.efi", true},
      {u"A.ADDON.EFI", true},
      {u"x.Addon.Efi", true},
      {u".addon.efi", false},
      {u".hidden.addon.efi", false},
      {u"a.addon.efi.bak", false},
      {u"a.efi", false},
      {u"\u00e9.addon.efi", false},
      {std::u16string(245, u'a') + u".addon.efi", true},   // 255 units
      {std::u16string(246, u'a') + u".addon.efi", false},  // 256 units
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf16_to_utf8(c.name));
    EXPECT_EQ(addon_name_is_candidate(c.name.c_str()), c.candidate);
  }
}

class addon_listing : public stub_test {
 protected:
  fake_file_system fs;
  file_owner root;
  addon_listing() {
    fs.install(fw);
    EXPECT_EQ(open_volume_root(fs.handle, &root), EFI_SUCCESS);
  }
  ~addon_listing() override {
    root.reset();
    EXPECT_EQ(fs.live_handles(), 0u);
  }
};

TEST_F(addon_listing, keeps_candidate_files_in_listing_order_and_skips_the_rest) {
  fs.add_file(u"\\loader\\addons\\b.addon.efi", "b");
  fs.add_file(u"\\loader\\addons\\notes.txt", "n");
  fs.add_directory(u"\\loader\\addons\\dir.addon.efi");
  fs.add_file(u"\\loader\\addons\\A.ADDON.EFI", "a");
  fs.add_file(u"\\loader\\addons\\.c.addon.efi", "c");
  addon_name_list list;
  EXPECT_EQ(load_addons_from_dir(root.get(), u"\\loader\\addons", &list), EFI_SUCCESS);
  EXPECT_EQ(names_of(list), (std::vector<std::u16string>{u"b.addon.efi", u"A.ADDON.EFI"}));
  EXPECT_EQ(list.names[list.count], nullptr);
  EXPECT_EQ(fs.live_handles(), 1u) << "only the root stays open";

  sort_pointer_array(reinterpret_cast<void**>(list.names), list.count, addon_filename_compare);
  EXPECT_EQ(names_of(list), (std::vector<std::u16string>{u"A.ADDON.EFI", u"b.addon.efi"})) << "ordinal order";
}

TEST_F(addon_listing, grows_past_sixteen_names_and_accumulates_over_calls) {
  for (int i = 0; i < 20; i++)
    fs.add_file(u"\\one\\" + std::u16string(1, static_cast<char16_t>(u'a' + i)) + u".addon.efi", "x");
  fs.add_file(u"\\two\\z.addon.efi", "z");
  addon_name_list list;
  EXPECT_EQ(load_addons_from_dir(root.get(), u"\\one", &list), EFI_SUCCESS);
  EXPECT_EQ(load_addons_from_dir(root.get(), u"\\two", &list), EFI_SUCCESS);
  ASSERT_EQ(list.count, 21u);
  EXPECT_EQ(std::u16string(list.names[20]), u"z.addon.efi");
  EXPECT_EQ(list.names[21], nullptr);
  EXPECT_GT(list.capacity, list.count);
}

TEST_F(addon_listing, absent_directory_is_no_names_and_failures_close_the_directory) {
  addon_name_list absent;
  EXPECT_EQ(load_addons_from_dir(root.get(), u"\\loader\\addons", &absent), EFI_SUCCESS);
  EXPECT_EQ(absent.count, 0u);

  fs.add_file(u"\\d\\a.addon.efi", "a");
  fs.add_file(u"\\d\\b.addon.efi", "b");
  fs.find(u"\\d")->read_fail_at = 3;  // after ".", ".." and the first file
  addon_name_list partial;
  EXPECT_EQ(load_addons_from_dir(root.get(), u"\\d", &partial), EFI_DEVICE_ERROR);
  EXPECT_EQ(names_of(partial), std::vector<std::u16string>{u"a.addon.efi"}) << "kept for the caller to free";
  EXPECT_EQ(fs.live_handles(), 1u);
  EXPECT_NE(console.text().find("Failed to read addons directory of loaded image: Device error"), std::string::npos);

  fs.find(u"\\d")->read_fail_at = UINT64_MAX;
  fs.find(u"\\d")->open_status = EFI_ACCESS_DENIED;
  addon_name_list refused;
  EXPECT_EQ(load_addons_from_dir(root.get(), u"\\d", &refused), EFI_ACCESS_DENIED);
  EXPECT_NE(console.text().find("Failed to open addons directory '\\d': Access denied"), std::string::npos);
}

TEST_F(addon_listing, file_above_the_limit_is_refused_unread) {
  fake_fs_node& big = fs.add_file(u"\\d\\big.addon.efi", "MZ");
  big.reported_size = ADDON_FILE_MAX_SIZE + 1;
  fs.add_file(u"\\d\\fits.addon.efi", "MZ");
  pool_ptr<char> content;
  size_t size = 0;
  EXPECT_EQ(addon_file_read(root.get(), u"\\d\\big.addon.efi", &content, &size), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(fs.reads, 0u);
  EXPECT_EQ(content.get(), nullptr);
  EXPECT_NE(console.text().find("Addon '\\d\\big.addon.efi' is larger than 67108864 bytes, ignoring."),
            std::string::npos);

  EXPECT_EQ(addon_file_read(root.get(), u"\\d\\fits.addon.efi", &content, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
}

// Node 1: the addon vendor node; node 2: a file-path node.
std::vector<uint8_t> media_path(std::vector<uint8_t> file_node, const efi_guid& vendor = ADDON_MEDIA_VENDOR_GUID) {
  std::vector<uint8_t> bytes{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  const auto* g = reinterpret_cast<const uint8_t*>(&vendor);
  bytes.insert(bytes.end(), g, g + sizeof(efi_guid));
  bytes.insert(bytes.end(), file_node.begin(), file_node.end());
  bytes.insert(bytes.end(), {0x7f, 0xff, 4, 0});
  return bytes;
}

std::vector<uint8_t> file_node(std::u16string text, std::optional<uint16_t> length = {}) {
  size_t bytes = 4 + text.size() * 2;
  uint16_t len = length.value_or(static_cast<uint16_t>(bytes));
  std::vector<uint8_t> node{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<uint8_t>(len & 0xff),
                            static_cast<uint8_t>(len >> 8)};
  for (char16_t c : text) {
    node.push_back(static_cast<uint8_t>(c & 0xff));
    node.push_back(static_cast<uint8_t>(c >> 8));
  }
  return node;
}

TEST(addon_media, file_name_is_the_text_after_the_last_backslash) {
  const efi_guid other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  struct media_case {
    const char* name;
    std::vector<uint8_t> path;
    const char16_t* expect;  // null: not an addon path
  };
  const media_case cases[] = {
      {"plain name", media_path(file_node(std::u16string(u"x.addon.efi") + u'\0')), u"x.addon.efi"},
      {"directories", media_path(file_node(std::u16string(u"\\a\\b\\x.addon.efi") + u'\0')), u"x.addon.efi"},
      {"text ends in a backslash", media_path(file_node(std::u16string(u"\\a\\") + u'\0')), nullptr},
      {"no NUL in the node", media_path(file_node(u"x.addon.efi")), nullptr},
      {"empty text", media_path(file_node(std::u16string(1, u'\0'))), nullptr},
      {"odd node length", media_path(file_node(std::u16string(u"ab") + u'\0', 9)), nullptr},
      {"node length below 4", media_path(file_node(u"", 3)), nullptr},
      {"another vendor", media_path(file_node(std::u16string(u"x") + u'\0'), other), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char16_t* got = addon_media_filename(as_device_path(c.path));
    if (!c.expect)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_EQ(got ? std::u16string(got) : u"(null)", std::u16string(c.expect));
  }
}

class addon_usable : public stub_test {};

TEST_F(addon_usable, needs_a_payload_section_no_kernel_and_a_matching_uname) {
  // Section data, in file offsets; memory offsets are far off so a mix-up shows.
  static const char raw[] =
      "6.1.0-9\0"
      "6.2"
      "6.1.0-9-amd64";
  const std::string bytes(raw, sizeof(raw) - 1);
  auto base = reinterpret_cast<const uint8_t*>(bytes.data());
  auto located = [](uint64_t offset, uint64_t size) { return located_section{size, 0x10000, size, offset}; };
  struct usable_case {
    const char* name;
    std::vector<std::pair<size_t, located_section>> sections;
    const char* uname;
    bool usable;
    const char* message;
  };
  const usable_case cases[] = {
      {"nothing to carry",
       {{UKI_SECTION_UNAME, located(0, 8)}},
       nullptr,
       false,
       "No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in a.addon.efi, ignoring."},
      {"a whole image",
       {{UKI_SECTION_CMDLINE, located(0, 1)}, {UKI_SECTION_KIVAR, located(0, 1)}},
       nullptr,
       false,
       "a.addon.efi is a UKI, not an addon, ignoring."},
      {"no uname of the image",
       {{UKI_SECTION_CMDLINE, located(0, 1)}, {UKI_SECTION_UNAME, located(8, 3)}},
       nullptr,
       true,
       nullptr},
      {"same uname",
       {{UKI_SECTION_UCODE, located(0, 1)}, {UKI_SECTION_UNAME, located(0, 8)}},
       "6.1.0-9",
       true,
       nullptr},
      {"other uname",
       {{UKI_SECTION_UCODE, located(0, 1)}, {UKI_SECTION_UNAME, located(8, 3)}},
       "6.1.0-9",
       false,
       ".uname mismatch between a.addon.efi and UKI, ignoring"},
      {"uname without NUL matches a longer release",
       {{UKI_SECTION_INITRD, located(0, 1)}, {UKI_SECTION_UNAME, located(11, 7)}},
       "6.1.0-9-amd64",
       true,
       nullptr},
      {"uname outside the file",
       {{UKI_SECTION_DTB, located(0, 1)}, {UKI_SECTION_UNAME, located(100, 3)}},
       "x",
       true,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.calls.clear();
    console.outputs.clear();
    max_log_level = LOG_DEBUG;
    located_section sections[UKI_SECTION_COUNT] = {};
    for (const auto& [index, section] : c.sections)
      sections[index] = section;
    EXPECT_EQ(addon_is_usable(sections, base, bytes.size(), true, c.uname, u"a.addon.efi", LOG_ERR), c.usable);
    if (c.message)
      EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
  }
}

TEST_F(addon_usable, appended_records_own_copies_and_free_clears_them) {
  named_addon* array = nullptr;
  size_t n = 0;
  std::u16string name = u"a.addon.efi";
  std::string blob = "blob";
  named_addon_append(&array, &n, name.c_str(), blob.data(), blob.size());
  named_addon_append(&array, &n, u"b.addon.efi", "xy", 2);
  name[0] = u'z';
  blob[0] = 'z';
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(std::u16string(array[0].filename), u"a.addon.efi");
  EXPECT_EQ(std::string(static_cast<const char*>(array[0].blob.iov_base), array[0].blob.iov_len), "blob");
  EXPECT_EQ(std::u16string(array[1].filename), u"b.addon.efi");
  named_addon_free_array(array, n);
  named_addon_free_array(nullptr, 0);
}

}  // namespace
