/*
 * Runs the trust-on-first-use code against fake firmware and checks what it leaves behind. A token
 * from the profile names a record variable; the record decides whether a boot enrolls unsigned
 * addons, admits only the listed ones, or admits none. The fixture's boot() runs setup,
 * enrollment, loading and publishing in that order on one tofu_context, and the tests then look at
 * the context, the variable store, the console text and the fake clock. The firmware's verdict on
 * an addon depends on a section name that the addon() helper writes or leaves out.
 */
#include "src/boot/tofu.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/efi/runtime-services.h"
#include "src/boot/addons.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/efi-log.h"
#include "src/boot/efi-string.h"
#include "src/boot/revocation.h"
#include "src/fundamental/sha256.h"
#include "test/fake-firmware/events.h"
#include "test/fake-firmware/file-system.h"
#include "test/fake-firmware/security.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"
#include "test/unit/builders/stub-pe-builder.h"

namespace {

// The attributes a record must have: in the record table below, adding runtime access or dropping
// the non-volatile bit turns a well-formed record into a damaged one.
constexpr uint32_t NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Exactly eight characters, which fills the name field of a PE section header and leaves no room
// there for a terminator.
constexpr char UNTRUSTED_MARK[] = ".untrust";

// The firmware refuses every file that carries a section of that name.
efi_status EFIAPI judge_by_mark(const efi_security2_arch_protocol*, const efi_device_path_protocol*, void* buffer,
                                size_t size, bool) {
  // Searches the raw file bytes, not parsed headers. The length 8 leaves out the array's own NUL,
  // which a full-length section name does not carry, so searching for nine bytes could miss the
  // mark.
  const auto* bytes = static_cast<const char*>(buffer);
  return std::search(bytes, bytes + size, UNTRUSTED_MARK, UNTRUSTED_MARK + 8) != bytes + size ? EFI_SECURITY_VIOLATION
                                                                                              : EFI_SUCCESS;
}

// An addon carrying one command line; unsigned ones are refused by the firmware, signed ones carry
// a certificate table.
std::vector<uint8_t> addon(std::string text, bool is_signed = false) {
  pe_builder_image image;
  image.file_alignment = image.section_alignment;
  image.sections.push_back(pe_builder_text_section(".cmdline", text));
  // Entry 4 of the PE data directories is the certificate table. Only the unsigned branch adds the
  // mark, so the two kinds differ both in the firmware's verdict and in what the headers show.
  if (is_signed)
    image.data_directories[4] = {0, 16};
  else
    image.sections.push_back(pe_builder_text_section(UNTRUSTED_MARK, "x"));
  return pe_builder_build(image);
}

// Hashes the whole file, certificate table included. Records hold this digest, while the dbx test
// further down needs the Authenticode digest of the same bytes.
std::vector<uint8_t> sha256(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> digest(32);
  sha256_hash_buffer(bytes.data(), bytes.size(), digest.data());
  return digest;
}

// Builds the expected record byte for byte: an 8-byte header, with the magic at offset 0 and the
// version at offset 4, then 32 bytes per digest. Two digests make 8 + 2 * 32 = 72 bytes. The order
// of the digests counts, because tests compare the stored data exactly.
std::vector<uint8_t> record(std::vector<std::vector<uint8_t>> digests) {
  std::vector<uint8_t> r{'T', 'O', 'F', 'U', 1, 0, 0, 0};
  for (const auto& d : digests)
    r.insert(r.end(), d.begin(), d.end());
  return r;
}

// Low byte first, as UEFI stores UTF-16, so u"A" becomes 0x41 0x00. No terminator is added;
// callers append u'\0' where the stored variable has one.
std::vector<uint8_t> utf16_bytes(std::u16string text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xff));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// The token parser needs nothing beyond the base fixture, so these cases run without the file
// system, security and keyboard fakes.
class tofu_token : public stub_test {};

TEST_F(tofu_token, last_valid_tofu_line_of_the_profile) {
  struct token_case {
    const char* name;
    std::string profile;
    const char* expect;  // null: no token
  };
  const token_case cases[] = {
      {"plain", "ID=one\nTOFU=abc.1_x-Y\n", "abc.1_x-Y"},
      {"empty value", "TOFU=\n", nullptr},
      {"no such key", "ID=one\n", nullptr},
      {"key is case-sensitive", "tofu=abc\n", nullptr},
      {"last line wins", "TOFU=first\nTOFU=second\n", "second"},
      {"64 characters", "TOFU=" + std::string(64, 'a'),
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"65 characters", "TOFU=" + std::string(65, 'a'), nullptr},
      {"a slash", "TOFU=a/b\n", nullptr},
      {"a blank", "TOFU=a b\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_ptr<char> token = profile_tofu_token(c.profile.data(), c.profile.size());
    // A null token and a null expectation both become "(null)", so no std::string is built from a
    // null pointer and a mismatch prints readably.
    EXPECT_EQ(token ? std::string(token.get()) : "(null)", c.expect ? std::string(c.expect) : "(null)");
  }
  EXPECT_EQ(profile_tofu_token(nullptr, 0).get(), nullptr);
}

// Adds a volume with a device path, a security protocol that refuses marked files, timers, a
// keyboard and Secure Boot switched on. A test only has to add files and, where needed, a record
// or another profile.
class tofu : public stub_test {
 protected:
  fake_file_system fs;
  fake_image_services images;
  fake_security security;
  fake_events events;
  fake_keyboard keyboard;
  // Only the addresses of this and of stub_image are used: they serve as the device handle and the
  // image handle.
  int device = 0;
  int stub_image = 0;
  efi_loaded_image_protocol loaded{};
  // loaded.FilePath points into this buffer, so it must not be reassigned or resized while loaded
  // is in use.
  std::vector<uint8_t> image_path = device_path_builder{}.file(u"\\EFI\\corvane\\uki.efi").end();
  std::string profile = "ID=x\nTOFU=abc\n";

  tofu() {
    handles.add_device_path(&device, device_path_builder{}.pci(2, 0).end());
    fs.install(handles, &device);
    images.install(fw);
    // Replaces the fake's verdict, so that the content of each addon decides whether the firmware
    // accepts it.
    security.security2.FileAuthentication = judge_by_mark;
    security.install(fw, false, true);
    events.install(fw);
    keyboard.install(fw, events, /*console_in=*/true);
    // This state is global and keeps pointers to keyboard protocols. Without the reset, a test
    // could start with pointers into the fake keyboard of a test that has already ended.
    tofu_key_inputs_state = {};
    loaded.DeviceHandle = &device;
    loaded.FilePath = const_cast<efi_device_path_protocol*>(as_device_path(image_path));
    variables.put(EFI_GLOBAL_VARIABLE, u"SecureBoot", {1}, BS_RT);
  }
  // Runs before the base fixture's destructor, so open images, files and timers are reported ahead
  // of its check for leaked pool and pages.
  ~tofu() override {
    EXPECT_EQ(images.live(), 0u);
    EXPECT_EQ(fs.live_handles(), 0u);
    EXPECT_EQ(events.live(), 0u) << "every timer is closed";
  }

  // A view into the current string: a test that assigns profile must do so before calling this or
  // boot().
  std::span<const uint8_t> profile_bytes() const {
    return {reinterpret_cast<const uint8_t*>(profile.data()), profile.size()};
  }
  // One boot's trust-on-first-use steps, as the main flow runs them.
  std::u16string boot(tofu_context* c) {
    // Setup has to come first, because it picks the state that the next step tests. Enrollment
    // runs before loading so that addons enrolled on this boot are also admitted on it, and
    // publishing runs last, when the accepted addons are known.
    tofu_setup(&loaded, profile_bytes(), c);
    if (c->state == TOFU_STATE_ENROLLING)
      enroll_all_addons(&stub_image, &loaded, nullptr, c);
    addon_results out;
    int measured = -1;
    load_all_addons(&stub_image, &loaded, nullptr, c, &measured, &out);
    tofu_publish(c);
    // "(null)" means that no addon supplied a command line, which keeps this apart from an empty
    // one.
    return out.cmdline_addons ? std::u16string(out.cmdline_addons.get()) : u"(null)";
  }
  const fake_variables::variable* loader_variable(std::u16string_view name) const {
    return variables.find(LOADER_VENDOR_GUID, name);
  }
  bool logged(const std::string& text) const { return console.text().find(text) != std::string::npos; }
};

TEST_F(tofu, record_rules_decide_the_state) {
  std::vector<uint8_t> one = sha256({1});
  struct record_case {
    const char* name;
    std::vector<uint8_t> data;  // empty with attributes 0: no record
    uint32_t attributes;
    tofu_state state;
    size_t n_hashes;
    const char* message;
  };
  // Takes the record by value and changes one byte, so each damaged row differs from a good record
  // in a single place: offset 0 for the magic, 4 for the version, 7 for the flags.
  auto with = [](std::vector<uint8_t> r, size_t at, uint8_t value) {
    r[at] = value;
    return r;
  };
  std::vector<uint8_t> odd = record({one});
  odd.push_back(0);
  // 8 + 65 * 32 = 2088 bytes is still a whole number of digests, so this row tests the upper limit
  // and not the remainder check that the odd record hits. The largest accepted record has 8 + 64 *
  // 32 = 2056 bytes.
  std::vector<uint8_t> too_many = record(std::vector<std::vector<uint8_t>>(65, one));
  const record_case cases[] = {
      {"no record", {}, 0, TOFU_STATE_ENROLLING, 0, "No TOFU record for token 'abc' yet"},
      {"empty record", record({}), NV_BS, TOFU_STATE_VERIFIED, 0, "TOFU record for token 'abc' lists 0 addons."},
      {"one digest", record({one}), NV_BS, TOFU_STATE_VERIFIED, 1, "lists 1 addons."},
      {"64 digests", record(std::vector<std::vector<uint8_t>>(64, one)), NV_BS, TOFU_STATE_VERIFIED, 64, nullptr},
      {"other attribute bits are not looked at", record({one}), NV_BS | 0x40, TOFU_STATE_VERIFIED, 1, nullptr},
      {"runtime access", record({one}), NV_BS | EFI_VARIABLE_RUNTIME_ACCESS, TOFU_STATE_DAMAGED, 0,
       "TOFU record EFI variable has unexpected attributes, not trusting any unsigned addon."},
      {"volatile", record({one}), EFI_VARIABLE_BOOTSERVICE_ACCESS, TOFU_STATE_DAMAGED, 0, "unexpected attributes"},
      {"seven bytes", std::vector<uint8_t>{'T', 'O', 'F', 'U', 1, 0, 0}, NV_BS, TOFU_STATE_DAMAGED, 0,
       "TOFU record EFI variable is too short, not trusting any unsigned addon."},
      {"magic", with(record({}), 0, 't'), NV_BS, TOFU_STATE_DAMAGED, 0,
       "TOFU record EFI variable has unexpected magic or version, not trusting any unsigned addon."},
      {"version 2", with(record({}), 4, 2), NV_BS, TOFU_STATE_DAMAGED, 0, "unexpected magic or version"},
      {"a flag", with(record({}), 7, 1), NV_BS, TOFU_STATE_DAMAGED, 0,
       "TOFU record EFI variable has unexpected flags, not trusting any unsigned addon."},
      {"8 + 33 bytes", odd, NV_BS, TOFU_STATE_DAMAGED, 0,
       "TOFU record EFI variable has unexpected size, not trusting any unsigned addon."},
      {"65 digests", too_many, NV_BS, TOFU_STATE_DAMAGED, 0, "unexpected size"},
  };
  // The message for a missing record does not appear at the fixture's LOG_INFO; the quiet
  // first-boot test below takes the same path and expects an empty console.
  max_log_level = LOG_DEBUG;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's record, so that the rows do not depend on their order.
    variables.erase(LOADER_VENDOR_GUID, u"StubTofuRecord-abc");
    if (c.attributes != 0)
      variables.put(LOADER_VENDOR_GUID, u"StubTofuRecord-abc", c.data, c.attributes);
    console.calls.clear();
    console.outputs.clear();
    tofu_context ctx;
    tofu_setup(&loaded, profile_bytes(), &ctx);
    EXPECT_EQ(ctx.state, c.state);
    EXPECT_EQ(ctx.n_hashes, c.n_hashes);
    // The digest array exists only when there are digests. A valid but empty record and a damaged
    // one both leave the pointer null, so code that reads it must go by n_hashes.
    EXPECT_EQ(ctx.hashes.get() != nullptr, c.n_hashes > 0);
    EXPECT_EQ(std::u16string(ctx.variable.get()), u"StubTofuRecord-abc");
    if (c.message)
      EXPECT_TRUE(logged(c.message)) << console.text();
  }
}

TEST_F(tofu, without_token_or_secure_boot_nothing_is_read_or_published) {
  // Both variables are planted first, so finding them gone afterwards shows that a boot without a
  // token deletes them and does not merely skip writing them.
  variables.put(LOADER_VENDOR_GUID, u"StubTofuState", utf16_bytes(std::u16string(u"verified") + u'\0'), BS_RT);
  variables.put(LOADER_VENDOR_GUID, u"StubTofuAddons", utf16_bytes(std::u16string(u"\\x") + u'\0'), BS_RT);
  fs.add_file(u"\\loader\\addons\\a.addon.efi", addon("a"));
  profile = "ID=x\n";
  tofu_context none;
  EXPECT_EQ(boot(&none), u"(null)");
  EXPECT_EQ(none.state, TOFU_STATE_NONE);
  EXPECT_EQ(loader_variable(u"StubTofuState"), nullptr) << "a stale state goes";
  EXPECT_EQ(loader_variable(u"StubTofuAddons"), nullptr);

  // The second half has a token but Secure Boot off. The context then does not even get a record
  // name, and no record is created although an unsigned addon is present.
  profile = "TOFU=abc\n";
  variables.put(EFI_GLOBAL_VARIABLE, u"SecureBoot", {0}, BS_RT);
  max_log_level = LOG_DEBUG;
  tofu_context off;
  boot(&off);
  EXPECT_EQ(off.state, TOFU_STATE_NONE);
  EXPECT_EQ(off.variable.get(), nullptr);
  EXPECT_TRUE(logged("Secure Boot is disabled, not trusting addons on first use."));
  EXPECT_EQ(loader_variable(u"StubTofuRecord-abc"), nullptr);
  EXPECT_EQ(loader_variable(u"StubTofuState"), nullptr);
}

TEST_F(tofu, first_boot_enrolls_unsigned_addons_then_later_boots_admit_only_them) {
  std::vector<uint8_t> a = addon("global-a");
  std::vector<uint8_t> c = addon("image-c");
  // Added before a.addon.efi on purpose: the expected command line starts with global-a, so the
  // result does not follow the order in which files were added. Addons of the shared directory
  // come before those next to the image.
  fs.add_file(u"\\loader\\addons\\b.addon.efi", addon("signed-b", true));
  fs.add_file(u"\\loader\\addons\\a.addon.efi", a);
  fs.add_file(u"\\EFI\\corvane\\uki.efi.extra.d\\c.addon.efi", c);

  tofu_context first;
  EXPECT_EQ(boot(&first), u"global-a signed-b image-c");
  EXPECT_EQ(first.state, TOFU_STATE_ENROLLED);

  const auto* r = loader_variable(u"StubTofuRecord-abc");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->attributes, NV_BS);
  // Only the two unsigned addons are recorded, in the order they were loaded; the signed one needs
  // no entry because the firmware accepts it.
  EXPECT_EQ(r->data, record({sha256(a), sha256(c)}));

  // The log shows only the first 8 bytes of a digest, which is 16 hex digits.
  pool_ptr<char16_t> hex_a{hex_string_of_bytes(sha256(a).data(), 8)};
  pool_ptr<char16_t> hex_c{hex_string_of_bytes(sha256(c).data(), 8)};
  std::string text = console.text();
  EXPECT_NE(text.find("Found unsigned addon '\\loader\\addons\\a.addon.efi' to trust on first use (SHA256 " +
                      utf16_to_utf8(hex_a.get()) + "...)."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Found unsigned addon '\\EFI\\corvane\\uki.efi.extra.d\\c.addon.efi' to trust on first use "
                      "(SHA256 " +
                      utf16_to_utf8(hex_c.get()) + "...)."),
            std::string::npos);
  EXPECT_NE(text.find("Trusting 2 unsigned addon(s) on first use from now on."), std::string::npos);
  // The fake clock counts in the 100 ns units of UEFI timers: 20,000,000 * 100 ns = 2 s.
  EXPECT_EQ(events.now, 20'000'000u) << "no key: the whole 2 s";
  EXPECT_EQ(events.watchdogs, (std::vector<std::pair<size_t, uint64_t>>{{300, 0x10000}, {300, 0x10000}}));

  const auto* state = loader_variable(u"StubTofuState");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->attributes, BS_RT);
  EXPECT_EQ(state->data, utf16_bytes(std::u16string(u"enrolled") + u'\0'));
  const auto* accepted = loader_variable(u"StubTofuAddons");
  ASSERT_NE(accepted, nullptr);
  // The paths are stored one after another, each with a single terminator and no further one at
  // the end of the list.
  EXPECT_EQ(accepted->data, utf16_bytes(std::u16string(u"\\loader\\addons\\a.addon.efi") + u'\0' +
                                        u"\\EFI\\corvane\\uki.efi.extra.d\\c.addon.efi" + u'\0'));

  // The next boot on the same store, with one file changed.
  variables.reboot();
  // SecureBoot is stored without the non-volatile bit, so it is set again for the new boot; with
  // Secure Boot off, setup would stop at TOFU_STATE_NONE and the record would not be used.
  variables.put(EFI_GLOBAL_VARIABLE, u"SecureBoot", {1}, BS_RT);
  // The path stays the same and only the content changes. Trust follows the digest, so this file
  // must now be refused although its name was accepted before.
  fs.find(u"\\EFI\\corvane\\uki.efi.extra.d\\c.addon.efi")->content = addon("image-c, changed");
  console.calls.clear();
  console.outputs.clear();
  // The clock keeps running from the first boot, so the absence of a wait is checked against this
  // value and not against zero.
  uint64_t waited = events.now;
  tofu_context second;
  EXPECT_EQ(boot(&second), u"global-a signed-b");
  EXPECT_EQ(second.state, TOFU_STATE_VERIFIED);
  EXPECT_TRUE(
      logged("Addon '\\EFI\\corvane\\uki.efi.extra.d\\c.addon.efi' is not signed and not trusted on first "
             "use, ignoring."));
  EXPECT_FALSE(logged("Found unsigned addon"));
  EXPECT_EQ(events.now, waited) << "no wait on later boots";
  EXPECT_EQ(loader_variable(u"StubTofuRecord-abc")->data, record({sha256(a), sha256(c)})) << "never rewritten";
  EXPECT_EQ(loader_variable(u"StubTofuState")->data, utf16_bytes(std::u16string(u"verified") + u'\0'));
  EXPECT_EQ(loader_variable(u"StubTofuAddons")->data,
            utf16_bytes(std::u16string(u"\\loader\\addons\\a.addon.efi") + u'\0'));
}

TEST_F(tofu, first_boot_without_unsigned_addons_writes_an_empty_record_quietly) {
  fs.add_file(u"\\loader\\addons\\b.addon.efi", addon("signed-b", true));
  tofu_context first;
  boot(&first);
  EXPECT_EQ(first.state, TOFU_STATE_ENROLLED);
  // Even with nothing to trust, a record of just the 8-byte header is written. The next boot then
  // reads it as verified with 0 digests and does not enroll, so an unsigned addon that appears
  // later is not picked up.
  EXPECT_EQ(loader_variable(u"StubTofuRecord-abc")->data, record({}));
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(events.waits, 0u);
  EXPECT_EQ(loader_variable(u"StubTofuAddons"), nullptr);
}

TEST_F(tofu, a_key_ends_the_wait_early_and_is_read) {
  // The fixture's keyboard is the first input LocateProtocol finds; this one is the console's.
  fake_keyboard console_keyboard;
  // Installed after the fixture's keyboard, so the console's input and the one found by protocol
  // lookup are two different devices, and both have to be watched.
  console_keyboard.install(fw, events, /*console_in=*/true);
  struct key_case {
    const char* name;
    fake_keyboard* pressed;  // null: no key
    uint64_t ends_at;
  };
  const key_case cases[] = {
      {"console key", &console_keyboard, 5'000'000},
      {"key on another input", &keyboard, 3'000'000},
      {"no key", nullptr, 20'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A read can change which input is remembered, so each case starts with cleared state and with
    // the clock at 0, which makes the times in the table absolute.
    tofu_key_inputs_state = {};
    events.now = 0;
    if (c.pressed)
      c.pressed->press(c.ends_at, u'x');
    console_key_read();
    EXPECT_EQ(events.now, c.ends_at);
    if (c.pressed) {
      EXPECT_TRUE(c.pressed->keys.empty()) << "the key was read";
      // The input that delivered the key is the one remembered. In the second case this is the
      // fixture's keyboard, although the console's own input was console_keyboard.
      EXPECT_EQ(tofu_key_inputs_state.console_input_ex, &c.pressed->ex);
    }
  }
}

TEST_F(tofu, inputs_whose_wait_event_cannot_be_checked_are_not_waited_on) {
  fake_keyboard broken;
  broken.install(fw, events, /*console_in=*/false, /*broken_wait=*/true);
  keyboard.press(1'000'000, u'x');
  console_key_read();
  // The broken input is dropped while the working one is still watched: its key ends the wait at
  // 1,000,000 * 100 ns = 0.1 s, not after the full 2 s.
  EXPECT_EQ(tofu_key_inputs_state.extra_input_ex, nullptr);
  EXPECT_EQ(tofu_key_inputs_state.console_input_ex, &keyboard.ex);
  EXPECT_EQ(events.now, 1'000'000u);
}

TEST_F(tofu, enrollment_limits_duplicates_and_skipped_files) {
  tofu_context ctx;
  // The state is set by hand and setup is skipped, so tofu_enroll is tested alone, without files,
  // a record or revocation lists.
  ctx.state = TOFU_STATE_ENROLLING;
  std::vector<uint8_t> same = addon("same");
  tofu_enroll(&ctx, same.data(), same.size(), u"\\a");
  tofu_enroll(&ctx, same.data(), same.size(), u"\\b");
  EXPECT_EQ(ctx.n_hashes, 1u) << "identical files enroll once";
  // One digest is there already, and 63 files with distinct texts bring the count to exactly 64.
  for (int i = 0; i < 63; i++) {
    std::vector<uint8_t> file = addon("n" + std::to_string(i));
    tofu_enroll(&ctx, file.data(), file.size(), u"\\n");
  }
  ASSERT_EQ(ctx.n_hashes, 64u);
  std::vector<uint8_t> extra = addon("one more");
  // The limit agrees with the reader, which takes a record of 65 digests as damaged. Enrolling one
  // more would produce a record that the next boot rejects as a whole.
  tofu_enroll(&ctx, extra.data(), extra.size(), u"\\65th");
  EXPECT_EQ(ctx.n_hashes, 64u);
  EXPECT_TRUE(logged("Too many unsigned addons to trust on first use, not trusting '\\65th'."));
}

TEST_F(tofu, files_not_looked_at_leave_the_record_written_with_a_notice) {
  fs.add_file(u"\\loader\\addons\\a.addon.efi", addon("a"));
  // Only the reported size is too big, by one byte over the limit, so the test needs no 64 MiB of
  // content.
  fs.add_file(u"\\loader\\addons\\big.addon.efi", addon("big")).reported_size = ADDON_FILE_MAX_SIZE + 1;
  fs.add_file(u"\\loader\\addons\\c.addon.efi", addon("c")).read_fail_at = 0;
  tofu_context ctx;
  EXPECT_EQ(boot(&ctx), u"a");
  EXPECT_TRUE(ctx.incomplete_scan);
  EXPECT_TRUE(logged("Addon '\\loader\\addons\\big.addon.efi' is larger than 67108864 bytes, ignoring."));
  EXPECT_TRUE(logged("Failed to read '\\loader\\addons\\c.addon.efi': Device error"));
  EXPECT_TRUE(logged("Could not look at every addon, addons not seen on this boot are never trusted on first use."));
  // The record holds the one digest that could be computed. Since it now exists, later boots
  // verify and no longer enroll, which is why the notice says that the other files are never
  // trusted this way.
  EXPECT_EQ(loader_variable(u"StubTofuRecord-abc")->data, record({sha256(addon("a"))}));
}

TEST_F(tofu, failed_record_write_trusts_nothing_on_this_boot) {
  fs.add_file(u"\\loader\\addons\\a.addon.efi", addon("a"));
  // Only the write of this one variable fails, so the state variable can still be published as
  // "incomplete".
  variables.fail_set[u"StubTofuRecord-abc"] = EFI_OUT_OF_RESOURCES;
  tofu_context ctx;
  EXPECT_EQ(boot(&ctx), u"(null)");
  EXPECT_EQ(ctx.state, TOFU_STATE_INCOMPLETE);
  // The digests gathered before the failed write are dropped again. Otherwise the addon would be
  // admitted now, with no record to back it on the next boot.
  EXPECT_EQ(ctx.n_hashes, 0u);
  EXPECT_TRUE(logged("Failed to write TOFU record, not trusting any unsigned addon on this boot: Out of resources"));
  EXPECT_EQ(loader_variable(u"StubTofuState")->data, utf16_bytes(std::u16string(u"incomplete") + u'\0'));
}

TEST_F(tofu, published_variables_replace_ones_planted_with_other_attributes) {
  fs.add_file(u"\\loader\\addons\\a.addon.efi", addon("a"));
  // UEFI does not let SetVariable change the attributes of an existing variable, so a plain
  // overwrite would fail and leave the planted value in place. The old variable has to be deleted
  // first.
  variables.put(LOADER_VENDOR_GUID, u"StubTofuState", utf16_bytes(std::u16string(u"verified") + u'\0'),
                NV_BS | EFI_VARIABLE_RUNTIME_ACCESS);
  variables.put(LOADER_VENDOR_GUID, u"StubTofuAddons", utf16_bytes(std::u16string(u"\\evil") + u'\0'),
                NV_BS | EFI_VARIABLE_RUNTIME_ACCESS);
  tofu_context ctx;
  boot(&ctx);
  const auto* state = loader_variable(u"StubTofuState");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->attributes, BS_RT);
  EXPECT_EQ(state->data, utf16_bytes(std::u16string(u"enrolled") + u'\0'));
  const auto* accepted = loader_variable(u"StubTofuAddons");
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->attributes, BS_RT);
  EXPECT_EQ(accepted->data, utf16_bytes(std::u16string(u"\\loader\\addons\\a.addon.efi") + u'\0'));
}

TEST_F(tofu, revocation_lists_are_copied_when_present) {
  // Three arbitrary bytes do not form a signature list, yet their size is kept as it is: setup
  // copies the variable without judging its content. A missing MokListX is no error and leaves a
  // null pointer with size 0.
  variables.put({0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}}, u"dbx", {1, 2, 3},
                NV_BS);
  tofu_context ctx;
  tofu_setup(&loaded, profile_bytes(), &ctx);
  EXPECT_EQ(ctx.dbx_size, 3u);
  EXPECT_EQ(ctx.moklistx.get(), nullptr);
  EXPECT_EQ(ctx.moklistx_size, 0u);
}

TEST_F(tofu, an_addon_listed_in_dbx_is_neither_enrolled_nor_admitted) {
  std::vector<uint8_t> revoked = addon("revoked");
  std::vector<uint8_t> kept = addon("kept");
  uint8_t digest[32];
  // dbx lists PE images by their Authenticode digest, which differs from the whole-file SHA-256
  // that the record uses, so the code has to compute both for an addon.
  ASSERT_EQ(pe_buffer_authenticode_sha256(revoked.data(), revoked.size(), digest), EFI_SUCCESS);
  // One SHA-256 signature list with one 48-byte entry: owner, digest.
  const uint8_t sha256_type[16] = {0x26, 0x16, 0xc4, 0xc1, 0x4c, 0x50, 0x92, 0x40,
                                   0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28};
  std::vector<uint8_t> list(sha256_type, sha256_type + 16);
  // Three little-endian 32-bit fields follow the type: list size 76, header size 0, entry size 48.
  // The list size counts its own 28-byte head (16 for the type, 3 * 4 for the fields) and one
  // entry of 16 + 32 bytes.
  for (uint32_t field : {28u + 48u, 0u, 48u})
    for (int i = 0; i < 4; i++)
      list.push_back(static_cast<uint8_t>(field >> (8 * i)));
  list.insert(list.end(), 16, 0xaa);
  list.insert(list.end(), digest, digest + 32);
  variables.put({0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}}, u"dbx", list, NV_BS);

  fs.add_file(u"\\loader\\addons\\a.addon.efi", revoked);
  fs.add_file(u"\\loader\\addons\\b.addon.efi", kept);
  tofu_context first;
  EXPECT_EQ(boot(&first), u"kept");
  EXPECT_EQ(loader_variable(u"StubTofuRecord-abc")->data, record({sha256(kept)}));

  // Enrolled before it was revoked: refused all the same.
  variables.put(LOADER_VENDOR_GUID, u"StubTofuRecord-abc", record({sha256(revoked), sha256(kept)}), NV_BS);
  console.calls.clear();
  console.outputs.clear();
  // No reboot is simulated: a fresh context is enough, because setup reads the record and dbx from
  // the store again. The record lists both files, so only the dbx check can keep the revoked one
  // out.
  tofu_context later;
  EXPECT_EQ(boot(&later), u"kept");
  EXPECT_TRUE(
      logged("Addon '\\loader\\addons\\a.addon.efi' is revoked by its hash in dbx or MokListX, not trusting it."))
      << console.text();
}

}  // namespace
