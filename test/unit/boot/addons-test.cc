#include "src/boot/addons.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/efi/runtime-services.h"
#include "src/boot/efi-log.h"
#include "src/boot/measure.h"
#include "src/boot/tofu.h"
#include "src/fundamental/sha256.h"
#include "test/fake-firmware/file-system.h"
#include "test/fake-firmware/load-file2.h"
#include "test/fake-firmware/security.h"
#include "test/fake-firmware/tcg2.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"
#include "test/unit/builders/stub-pe-builder.h"

namespace {

// The firmware refuses every image that carries a section of this name: the tests' stand-in for
// a file without an acceptable signature.
constexpr char UNTRUSTED_MARK[] = ".untrust";

// The paths the firmware was asked to judge, copied while they live.
std::vector<std::vector<uint8_t>> judged_paths;

efi_status EFIAPI judge_by_mark(const efi_security2_arch_protocol*, const efi_device_path_protocol* path, void* buffer,
                                size_t size, bool) {
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  size_t at = 0;
  while (!(p[at] == 0x7f && p[at + 1] == 0xff))
    at += static_cast<size_t>(p[at + 2] | (p[at + 3] << 8));
  judged_paths.emplace_back(p, p + at + 4);
  const auto* bytes = static_cast<const char*>(buffer);
  return std::search(bytes, bytes + size, UNTRUSTED_MARK, UNTRUSTED_MARK + 8) != bytes + size ? EFI_SECURITY_VIOLATION
                                                                                              : EFI_SUCCESS;
}

struct addon_layout {
  std::vector<std::pair<std::string, std::string>> sections;
  bool trusted = true;
  bool with_certificate = false;
};

// Sections lie at the same offsets in the file and in memory, so the fake firmware's loaded copy
// of the file serves the signed road as a real loader's layout would.
std::vector<uint8_t> addon_file(const addon_layout& layout) {
  pe_builder_image image;
  image.file_alignment = image.section_alignment;
  for (const auto& [name, data] : layout.sections)
    image.sections.push_back(pe_builder_text_section(name, data));
  if (!layout.trusted)
    image.sections.push_back(pe_builder_text_section(UNTRUSTED_MARK, "x"));
  if (layout.with_certificate)
    image.data_directories[4] = {0, 16};
  return pe_builder_build(image);
}

std::vector<uint8_t> cmdline_addon(std::string text, bool trusted = true) {
  return addon_file({{{".cmdline", std::move(text)}}, trusted});
}

std::u16string u16(const char16_t* s) {
  return s ? std::u16string(s) : u"(null)";
}

std::string blob_text(const named_addon& a) {
  return std::string(static_cast<const char*>(a.blob.iov_base), a.blob.iov_len);
}

class addons : public stub_test {
 protected:
  fake_file_system fs;
  fake_image_services images;
  fake_security security;
  fake_tcg2 tcg2;
  int device = 0;
  int stub_image = 0;
  efi_loaded_image_protocol loaded{};
  std::vector<uint8_t> image_path = device_path_builder{}.file(u"\\EFI\\corvane\\uki.efi").end();
  addon_results out;
  int measured = -1;

  addons() {
    judged_paths.clear();
    handles.add_device_path(&device, device_path_builder{}.pci(2, 0).end());
    fs.install(handles, &device);
    images.install(fw);
    security.security2.FileAuthentication = judge_by_mark;
    security.install(fw, /*with_security=*/false, /*with_security2=*/true);
    tcg2.install(fw);
    loaded.DeviceHandle = &device;
    loaded.FilePath = const_cast<efi_device_path_protocol*>(as_device_path(image_path));
  }
  ~addons() override {
    EXPECT_EQ(images.live(), 0u) << "every loaded addon image is unloaded";
    EXPECT_EQ(fs.live_handles(), 0u);
  }

  void add(std::u16string path, std::vector<uint8_t> file) { fs.add_file(path, std::move(file)); }
  void load_all(tofu_context* tofu = nullptr) { load_all_addons(&stub_image, &loaded, nullptr, tofu, &measured, &out); }
  std::u16string cmdline() const { return u16(out.cmdline_addons.get()); }
  bool logged(const std::string& text) const { return console.text().find(text) != std::string::npos; }
};

TEST_F(addons, three_sources_in_order_each_directory_by_name_each_offered_name_once) {
  add(u"\\loader\\addons\\b.addon.efi", cmdline_addon("global-b"));
  add(u"\\loader\\addons\\a.addon.efi", cmdline_addon("global-a"));
  add(u"\\EFI\\corvane\\uki.efi.extra.d\\c.addon.efi", cmdline_addon("image-c"));

  // A boot manager offers two addons, one of them on two handles, beside an unrelated LoadFile2.
  auto media = [](std::u16string text) {
    std::vector<uint8_t> bytes{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
    const auto* g = reinterpret_cast<const uint8_t*>(&ADDON_MEDIA_VENDOR_GUID);
    bytes.insert(bytes.end(), g, g + sizeof(efi_guid));
    std::vector<uint8_t> rest = device_path_builder{}.file(text).end();
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
  };
  fake_load_file2 entry_z, entry_d, entry_d_again, unrelated;
  entry_z.contents = cmdline_addon("entry-z");
  entry_d.contents = cmdline_addon("entry-d");
  entry_d_again.contents = cmdline_addon("entry-d-again");
  entry_z.install(fw, media(u"\\z.addon.efi"));
  entry_d.install(fw, media(u"\\x\\d.addon.efi"));
  entry_d_again.install(fw, media(u"\\y\\d.addon.efi"));
  unrelated.install(fw);
  max_log_level = LOG_DEBUG;

  load_all();
  EXPECT_EQ(cmdline(), u"global-a global-b image-c entry-d entry-z");
  EXPECT_TRUE(logged("Ignoring duplicate addon d.addon.efi."));
  EXPECT_EQ(images.loads.size(), 5u);
  EXPECT_TRUE(unrelated.calls.empty());
  EXPECT_TRUE(tcg2.log.events.empty()) << "signed addons are measured where their parts are used";
  EXPECT_EQ(measured, -1);
}

TEST_F(addons, directory_addon_is_loaded_by_its_path_on_the_stub_device) {
  add(u"\\loader\\addons\\a.addon.efi", cmdline_addon("x"));
  load_all();
  ASSERT_EQ(images.loads.size(), 1u);
  const auto& call = images.loads[0];
  EXPECT_EQ(call.parent, &stub_image);
  EXPECT_FALSE(call.boot_policy);
  EXPECT_EQ(judged_paths, std::vector<std::vector<uint8_t>>{
                              device_path_builder{}.pci(2, 0).file(u"\\loader\\addons\\a.addon.efi").end()});
}

TEST_F(addons, file_device_path_node_length_must_fit_16_bits) {
  for (size_t units : {size_t{32764}, size_t{32765}}) {
    SCOPED_TRACE(units);
    std::u16string path(units, u'a');
    pool_ptr<efi_device_path_protocol> dp;
    efi_status s = make_file_device_path(&device, path.c_str(), &dp);
    if (units == 32764) {
      ASSERT_EQ(s, EFI_SUCCESS);
      const auto* bytes = reinterpret_cast<const uint8_t*>(dp.get());
      std::vector<uint8_t> pci = device_path_builder{}.pci(2, 0).end();
      size_t node = pci.size() - 4;
      EXPECT_EQ(bytes[node + 2] | (bytes[node + 3] << 8), 0xfffe) << "4 + the path's bytes with its NUL";
      EXPECT_EQ(bytes[node + 0xfffe], 0x7f);
    } else {
      EXPECT_EQ(s, EFI_INVALID_PARAMETER);
      EXPECT_EQ(dp.get(), nullptr);
    }
  }
}

TEST_F(addons, device_without_a_path_ends_its_directory_and_frees_the_listing) {
  fake_file_system other_fs;
  int other = 0;
  other_fs.install(handles, &other);
  other_fs.add_file(u"\\loader\\addons\\a.addon.efi", cmdline_addon("a"));
  other_fs.add_file(u"\\loader\\addons\\b.addon.efi", cmdline_addon("b"));
  loaded.DeviceHandle = &other;
  load_all();
  EXPECT_EQ(out.cmdline_addons.get(), nullptr);
  EXPECT_TRUE(logged("Error making device path for \\loader\\addons\\a.addon.efi:"));
  EXPECT_TRUE(logged("Error loading global addons, ignoring:"));
  EXPECT_TRUE(images.loads.empty());
  EXPECT_EQ(other_fs.live_handles(), 0u);
}

TEST_F(addons, command_line_texts_join_with_one_blank_after_text_only) {
  struct join_case {
    const char* name;
    std::vector<std::string> texts;
    std::u16string expect;
  };
  const join_case cases[] = {
      {"two texts", {"one", "two"}, u"one two"},
      {"sanitised", {" one\t\n", "two\x01"}, u"one two"},
      {"first text empty", {"  ", "two"}, u"two"},
      {"later text empty", {"one", " "}, u"one "},
      {"stops at a NUL", {std::string("one\0two", 7)}, u"one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs.root.children.clear();
    out.cmdline_addons.reset();
    for (size_t i = 0; i < c.texts.size(); i++)
      add(u"\\loader\\addons\\" + std::u16string(1, static_cast<char16_t>(u'a' + i)) + u".addon.efi",
          cmdline_addon(c.texts[i]));
    load_all();
    EXPECT_EQ(cmdline(), c.expect);
  }
}

TEST_F(addons, devicetrees_initrds_and_microcode_are_copied_in_load_order) {
  add(u"\\loader\\addons\\a.addon.efi",
      addon_file({{{".dtb", "dtb-a"}, {".initrd", "initrd-a"}, {".ucode", "ucode-a"}}}));
  add(u"\\loader\\addons\\b.addon.efi", addon_file({{{".initrd", "initrd-b"}, {".ucode", "ucode-b"}}}));
  load_all();
  ASSERT_EQ(out.n_dt_addons, 1u);
  EXPECT_EQ(blob_text(out.dt_addons[0]), "dtb-a");
  EXPECT_EQ(u16(out.dt_addons[0].filename), u"a.addon.efi");
  ASSERT_EQ(out.n_initrd_addons, 2u);
  ASSERT_EQ(out.n_ucode_addons, 2u);
  EXPECT_EQ(out.cmdline_addons.get(), nullptr);

  // Microcode goes first and last-loaded first; initrds follow the slots in load order.
  initrd_part_list parts;
  measure_and_append_ucode_addons(&parts, &out, &measured);
  char slot[] = "slot";
  initrd_part_list_append(&parts, {slot, 4});
  measure_and_append_initrd_addons(&parts, &out, &measured);
  std::vector<std::string> order;
  for (size_t i = 0; i < parts.count; i++)
    order.emplace_back(static_cast<const char*>(parts.parts.get()[i].iov_base), parts.parts.get()[i].iov_len);
  EXPECT_EQ(order, (std::vector<std::string>{"ucode-b", "ucode-a", "slot", "initrd-a", "initrd-b"}));
  ASSERT_EQ(tcg2.log.events.size(), 4u);
  for (const auto& e : tcg2.log.events)
    EXPECT_EQ(e.register_index, PCR_KERNEL_PARAMETERS);
  EXPECT_EQ(std::string(tcg2.log.events[0].data.begin(), tcg2.log.events[0].data.end()), "ucode-b");
  EXPECT_EQ(measured, 1);
  initrd_part_list_free(&parts);
}

TEST_F(addons, failed_measurement_ends_that_addon_loop_only) {
  add(u"\\loader\\addons\\a.addon.efi", addon_file({{{".initrd", "initrd-a"}, {".ucode", "ucode-a"}}}));
  add(u"\\loader\\addons\\b.addon.efi", addon_file({{{".initrd", "initrd-b"}, {".ucode", "ucode-b"}}}));
  load_all();
  initrd_part_list parts;
  tcg2.log.fail_extend(EFI_DEVICE_ERROR, 0, 1);
  measure_and_append_ucode_addons(&parts, &out, &measured);
  measure_and_append_initrd_addons(&parts, &out, &measured);
  EXPECT_EQ(parts.count, 2u) << "no microcode, both initrds";
  EXPECT_TRUE(logged("Unable to extend PCR 12 with UCODE addon 'b.addon.efi'"));
  initrd_part_list_free(&parts);
}

TEST_F(addons, refused_addons_leave_no_trace_and_no_loaded_image) {
  struct refusal_case {
    const char* name;
    std::vector<uint8_t> file;
    const char* message;
  };
  const refusal_case cases[] = {
      {"a whole image", addon_file({{{".cmdline", "x"}, {".kivar", "k"}}}),
       "a.addon.efi is a UKI, not an addon, ignoring."},
      {"unsigned without trust on first use", cmdline_addon("x", false),
       "Failed to read 'a.addon.efi', ignoring: Security violation"},
      {"not a PE image", std::vector<uint8_t>{'n', 'o'},
       "Unable to locate embedded .cmdline/.dtb/.dtbauto/.efifw/.initrd/.ucode sections in a.addon.efi, ignoring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs.root.children.clear();
    console.calls.clear();
    console.outputs.clear();
    add(u"\\loader\\addons\\a.addon.efi", c.file);
    load_all();
    EXPECT_EQ(out.cmdline_addons.get(), nullptr);
    EXPECT_TRUE(logged(c.message)) << console.text();
    EXPECT_EQ(images.live(), 0u);
  }
}

TEST_F(addons, under_shim_its_verify_can_admit_what_the_firmware_refuses) {
  fake_shim shim;
  shim.install(fw, /*with_image_loader=*/false);
  variables.put(EFI_GLOBAL_VARIABLE, u"SecureBoot", {1}, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  std::vector<uint8_t> file = cmdline_addon("shim-trusted", false);
  add(u"\\loader\\addons\\a.addon.efi", file);

  load_all();
  EXPECT_EQ(cmdline(), u"shim-trusted");
  ASSERT_EQ(shim.verifies.size(), 1u);
  EXPECT_EQ(shim.verifies[0].size, file.size()) << "the file the stub read, handed over by the firmware";
  EXPECT_EQ(security.security2.FileAuthentication, judge_by_mark) << "the firmware's function is back";

  shim.verify_answer = EFI_SECURITY_VIOLATION;
  out.cmdline_addons.reset();
  load_all();
  EXPECT_EQ(out.cmdline_addons.get(), nullptr) << "both refuse: the firmware's verdict stands";
  EXPECT_EQ(security.security2.FileAuthentication, judge_by_mark);
}

TEST_F(addons, file_above_the_limit_is_neither_read_nor_loaded) {
  fake_fs_node& big = fs.add_file(u"\\loader\\addons\\a.addon.efi", cmdline_addon("big"));
  big.reported_size = ADDON_FILE_MAX_SIZE + 1;
  add(u"\\loader\\addons\\b.addon.efi", cmdline_addon("small"));
  load_all();
  EXPECT_EQ(cmdline(), u"small");
  EXPECT_EQ(images.loads.size(), 1u);
  EXPECT_TRUE(logged("Addon '\\loader\\addons\\a.addon.efi' is larger than 67108864 bytes, ignoring."));
}

class unsigned_addons : public addons {
 protected:
  tofu_context tofu;
  std::vector<uint8_t> known = cmdline_addon("known", false);

  unsigned_addons() {
    tofu.state = TOFU_STATE_VERIFIED;
    tofu.hashes.reset(static_cast<uint8_t*>(xmalloc(32)));
    sha256_hash_buffer(known.data(), known.size(), tofu.hashes.get());
    tofu.n_hashes = 1;
  }
  std::vector<std::u16string> accepted() const {
    std::vector<std::u16string> paths;
    const auto* p = reinterpret_cast<const char16_t*>(tofu.accepted_addons.get());
    size_t units = tofu.accepted_addons_size / 2;
    for (size_t i = 0; i < units; i += std::u16string(p + i).size() + 1)
      paths.emplace_back(p + i);
    return paths;
  }
};

TEST_F(unsigned_addons, an_enrolled_file_is_measured_whole_then_used) {
  add(u"\\loader\\addons\\a.addon.efi", known);
  add(u"\\loader\\addons\\b.addon.efi", cmdline_addon("signed"));
  load_all(&tofu);
  EXPECT_EQ(cmdline(), u"known signed");
  ASSERT_EQ(tcg2.log.events.size(), 1u);
  EXPECT_EQ(tcg2.log.events[0].register_index, PCR_KERNEL_PARAMETERS);
  EXPECT_EQ(tcg2.log.events[0].data, known);
  uint32_t tag = TAG_ID_UNSIGNED_ADDON;
  const auto& record = tcg2.log.events[0].record;
  EXPECT_NE(
      std::search(record.begin(), record.end(), reinterpret_cast<uint8_t*>(&tag), reinterpret_cast<uint8_t*>(&tag) + 4),
      record.end());
  EXPECT_EQ(measured, 1);
  EXPECT_EQ(accepted(), std::vector<std::u16string>{u"\\loader\\addons\\a.addon.efi"});
}

TEST_F(unsigned_addons, refusals_change_nothing_and_measure_nothing) {
  struct unsigned_case {
    const char* name;
    std::vector<uint8_t> file;
    tofu_state state;
    const char* message;
  };
  const unsigned_case cases[] = {
      {"not enrolled", cmdline_addon("changed", false), TOFU_STATE_VERIFIED,
       "Addon '\\loader\\addons\\a.addon.efi' is not signed and not trusted on first use, ignoring."},
      {"enrolling", known, TOFU_STATE_ENROLLING,
       "Addon '\\loader\\addons\\a.addon.efi' is not signed, and no addons are trusted on first use on this boot, "
       "ignoring."},
      {"damaged record", known, TOFU_STATE_DAMAGED, "no addons are trusted on first use on this boot"},
      {"carries a rejected signature", addon_file({{{".cmdline", "x"}}, false, true}), TOFU_STATE_VERIFIED,
       "Addon 'a.addon.efi' carries a signature the firmware rejected, not trusting it on first use, ignoring."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs.root.children.clear();
    console.calls.clear();
    console.outputs.clear();
    tofu.state = c.state;
    add(u"\\loader\\addons\\a.addon.efi", c.file);
    load_all(&tofu);
    EXPECT_EQ(out.cmdline_addons.get(), nullptr);
    EXPECT_TRUE(logged(c.message)) << console.text();
    EXPECT_TRUE(tcg2.log.events.empty());
    EXPECT_EQ(tofu.accepted_addons_size, 0u);
    EXPECT_EQ(images.live(), 0u) << "the handle that came with the violation is unloaded";
  }
}

// Enrolled under an image without ".uname", refused by a later one whose release differs: the
// measurement made before that decision stays, and nothing else comes of the addon.
TEST_F(unsigned_addons, a_refusal_after_the_measurement_keeps_only_that_event) {
  std::vector<uint8_t> tied = addon_file({{{".cmdline", "tied"}, {".uname", "6.1.0-old"}}, false});
  sha256_hash_buffer(tied.data(), tied.size(), tofu.hashes.get());
  add(u"\\loader\\addons\\a.addon.efi", tied);
  load_all_addons(&stub_image, &loaded, "6.2.0-new", &tofu, &measured, &out);
  EXPECT_EQ(out.cmdline_addons.get(), nullptr);
  EXPECT_TRUE(logged(".uname mismatch between a.addon.efi and UKI, ignoring"));
  ASSERT_EQ(tcg2.log.events.size(), 1u);
  EXPECT_EQ(tcg2.log.events[0].data, tied);
  EXPECT_EQ(tofu.accepted_addons_size, 0u);
}

TEST_F(unsigned_addons, boot_manager_addons_have_no_unsigned_road) {
  std::vector<uint8_t> path{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  const auto* g = reinterpret_cast<const uint8_t*>(&ADDON_MEDIA_VENDOR_GUID);
  path.insert(path.end(), g, g + sizeof(efi_guid));
  std::vector<uint8_t> rest = device_path_builder{}.file(u"\\a.addon.efi").end();
  path.insert(path.end(), rest.begin(), rest.end());
  fake_load_file2 entry;
  entry.contents = known;
  entry.install(fw, path);
  load_all(&tofu);
  EXPECT_EQ(out.cmdline_addons.get(), nullptr);
  EXPECT_TRUE(logged("Failed to read 'a.addon.efi', ignoring: Security violation"));
}

}  // namespace
