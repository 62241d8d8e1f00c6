/*
 * Runs the boot stub against fake firmware and judges it by what it leaves behind: console text,
 * measurement events, configuration tables, variables and drawn pixels. The tests share the
 * fixture's console, handles and system table, so a fake has to be installed there before the call
 * that looks it up. Images come from the PE builder, are laid out in memory by loaded_uki, and
 * then go either straight to find_sections and measure_sections or through run as a whole. The
 * default image's kernel section cannot be launched, so run ends with EFI_LOAD_ERROR after the
 * earlier steps have left their traces. Argument parsing, stack canary and devicetree addons are
 * driven by direct calls.
 */
#include "src/boot/stub.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/efi/devicetree.h"
#include "platform/efi/protocol/loaded-image.h"
#include "platform/efi/protocol/shell-parameters.h"
#include "src/boot/addons.h"
#include "src/boot/devicetree.h"
#include "src/boot/efi-efivars.h"
#include "src/boot/measure.h"
#include "src/boot/util.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/dt-fixup.h"
#include "test/fake-firmware/graphics-output.h"
#include "test/fake-firmware/rng.h"
#include "test/fake-firmware/tcg2.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-bmp-builder.h"
#include "test/unit/builders/stub-devicetree-builder.h"
#include "test/unit/builders/stub-pe-builder.h"

extern "C" const uint8_t __executable_start[];

namespace {

class stub : public stub_test {};

// A known start value, written to stack_canary before each init call, so that a replaced, a kept
// and a mixed canary can be told apart.
constexpr uint64_t BUILD_CANARY = 0x7c3f19a5e2d04b68;

TEST_F(stub, canary_comes_from_the_rng) {
  fake_rng rng;
  rng.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  rng.install(handles);
  stack_canary = BUILD_CANARY;
  stack_canary_init();
  // The eight random bytes are taken as a little-endian integer: the first byte, 1, ends up lowest
  // and the last, 8, highest.
  EXPECT_EQ(stack_canary, 0x0807060504030201u);
  EXPECT_EQ(rng.calls, 1u);
}

TEST_F(stub, failing_rng_leaves_the_build_time_canary) {
  fake_rng rng;
  rng.status = EFI_DEVICE_ERROR;
  rng.install(handles);
  stack_canary = BUILD_CANARY;
  stack_canary_init();
  EXPECT_EQ(stack_canary, BUILD_CANARY);
}

// No RNG is on the handles here, which is a different path from an RNG that fails: a missing one
// changes the canary, a failing one leaves it alone.
TEST_F(stub, without_rng_the_canary_mixes_in_the_code_address) {
  stack_canary = BUILD_CANARY;
  stack_canary_init();
  EXPECT_EQ(stack_canary, BUILD_CANARY ^ reinterpret_cast<uintptr_t>(__executable_start));
  // XOR with an address of zero would give the build value back, so this check makes sure the
  // mixing had an effect.
  EXPECT_NE(stack_canary, BUILD_CANARY);
}

// A Stall callback has no context argument, so the console to check reaches it through this
// global. It has to be set before the halt begins.
fake_console* checked_console = nullptr;

// Stands in for the halt's stall: exits 0 only if the console saw exactly the halt output.
efi_status EFIAPI check_halt_output(size_t usec) {
  // The calls are compared in order and in full: line break, colour, message. Any extra output,
  // such as a second line break, makes the vectors differ.
  std::vector<console_call> want = {output_call(u"\r\n"), attribute_call(12),
                                    output_call(u"corvane-boot: Stack check failed, halting.")};
  // _exit ends the process at once, without destructors or exit handlers, so the exit code is
  // decided here alone. It also keeps the halt from going on after its stall.
  _exit(usec == FAKE_HALT_STALL_USEC && checked_console->calls == want ? 0 : 1);
}

TEST_F(stub, stack_check_failure_starts_a_line_and_halts_in_light_red) {
  // EXPECT_EXIT runs its statement in a child process, so the replaced Stall, the cleared console
  // and the changed max_log_level do not reach the parent or the other block. The first block
  // prints "x" beforehand to leave the cursor in mid-line, which is why a line break is expected
  // ahead of the message. The second matches the message on the child's standard error.
  EXPECT_EXIT(
      {
        console_printf("x");
        console.calls.clear();
        checked_console = &console;
        fw.boot_services.Stall = check_halt_output;
        stack_check_failed();
      },
      ::testing::ExitedWithCode(0), "");
  // No log level hides it.
  EXPECT_EXIT(
      {
        max_log_level = LOG_EMERG;
        stack_check_failed();
      },
      ::testing::ExitedWithCode(FAKE_HALT_EXIT), "^corvane-boot: Stack check failed, halting.$");
}

TEST_F(stub, run_without_loaded_image_logs_and_returns_the_firmware_status) {
  // Nothing is registered under this handle value, so the protocol lookup fails before any image
  // data is needed. The firmware's own status has to come back unchanged.
  efi_status s = run(reinterpret_cast<efi_handle>(0x1000));
  EXPECT_EQ(s, EFI_UNSUPPORTED);
  EXPECT_NE(console.text().find("@run: Error getting a LoadedImageProtocol handle: Unsupported"), std::string::npos);
  EXPECT_EQ(log_count, 1u);
}

// A loaded image as the firmware maps it, with its loaded-image protocol on its own handle.
struct loaded_uki {
  // ImageBase points into this buffer, LoadOptions into the options string, and the handle is the
  // address of loaded_image. A copy of the object would still point at the original, so construct
  // it in place and keep it alive as long as the firmware may use it.
  std::vector<uint8_t> bytes;
  efi_loaded_image_protocol loaded_image{};
  std::u16string options;

  explicit loaded_uki(const pe_builder_image& image, std::u16string load_options = {})
      : bytes(pe_builder_build_loaded(image)), options(std::move(load_options)) {
    loaded_image.ImageBase = bytes.data();
    loaded_image.ImageSize = bytes.size();
    // With empty options the pointer stays null and the size 0, the state of an image started
    // without load options.
    if (!options.empty()) {
      loaded_image.LoadOptions = options.data();
      // The size is in bytes and counts the terminating NUL: "@1 quiet" has 8 units, so (8 + 1) *
      // 2 = 18.
      loaded_image.LoadOptionsSize = static_cast<uint32_t>((options.size() + 1) * 2);
    }
  }
  // The protocol's own address serves as the handle value, which gives each object a distinct
  // handle without any allocation.
  efi_handle handle() { return &loaded_image; }
  void install(fake_handles& handles) { handles.add(handle(), EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image); }
  // The bytes of a located section.
  std::vector<uint8_t> contents(const located_section& s) const {
    // The offset counts from the start of the loaded image, not of the file. The range is not
    // checked here, so the section must come from find_sections on this same image; an absent
    // section, all zero, gives an empty vector.
    return {bytes.begin() + static_cast<ptrdiff_t>(s.memory_offset),
            bytes.begin() + static_cast<ptrdiff_t>(s.memory_offset + s.memory_size)};
  }
};

pe_builder_image image_without_kernel() {
  pe_builder_image image = pe_builder_default_image();
  // The index depends on the section order of the default image. If that order changes, another
  // section is dropped and the tests for a missing kernel no longer test that.
  image.sections.erase(image.sections.begin() + 2);  // ".kivar"
  return image;
}

TEST_F(stub, entry_sets_globals_pauses_and_returns_the_status_of_run) {
  loaded_uki uki{image_without_kernel()};
  uki.install(handles);

  // A second firmware, separate from the fixture's, shows that the entry works with the system
  // table it is passed: the messages must appear on this console.
  fake_firmware other;
  fake_console other_console;
  other_console.install(other);
  memory.install(other);
  stall.install(other);
  handles.install(other);
  {
    stub_binding reset{fw};
    // Cleared first, so the three checks after the call can hold only if the entry sets the
    // globals itself.
    ST = nullptr;
    BS = nullptr;
    RT = nullptr;
    efi_status s = stub_pe_entry(uki.handle(), &other.system_table);
    EXPECT_EQ(s, EFI_NOT_FOUND);
    EXPECT_EQ(ST, &other.system_table);
    EXPECT_EQ(BS, other.system_table.BootServices);
    EXPECT_EQ(RT, other.system_table.RuntimeServices);
  }
  EXPECT_NE(other_console.text().find("src/boot/stub.cc:"), std::string::npos);
  EXPECT_NE(other_console.text().find("@find_sections: Image lacks .kivar section."), std::string::npos);
  // Stall counts in microseconds, so this is one pause of 2.5 seconds, long enough to read the
  // error before control returns to the firmware.
  EXPECT_EQ(stall.stalls, (std::vector<uint64_t>{2'500'000}));
  EXPECT_EQ(log_count, 0u);
}

// Takes all memory_size bytes, so padding or a trailing NUL counted into the section would make a
// comparison with plain text fail.
std::string section_text(const loaded_uki& uki, const located_section& s) {
  std::vector<uint8_t> bytes = uki.contents(s);
  return {bytes.begin(), bytes.end()};
}

// The profiles override different sections, the first .cmdline and the second .initrd, so a test
// can tell from the result which one was applied.
pe_builder_image image_with_two_profiles() {
  pe_builder_image image = pe_builder_default_image();
  pe_builder_add_profile(&image, "ID=one", {pe_builder_text_section(".cmdline", "profile one")});
  pe_builder_add_profile(&image, "ID=two", {pe_builder_text_section(".initrd", "two's initrd")});
  return image;
}

TEST_F(stub, find_sections_overlays_the_chosen_profile) {
  loaded_uki uki{image_with_two_profiles()};
  // Zeroed beforehand because a memory_size of 0 is how an absent section is recognised.
  located_section sections[UKI_SECTION_COUNT] = {};
  ASSERT_EQ(find_sections(&uki.loaded_image, 1, sections), EFI_SUCCESS);
  // Profile numbers count from 0: profile 1 is the second part, its initrd over the base.
  EXPECT_EQ(section_text(uki, sections[UKI_SECTION_INITRD]), "two's initrd");
  EXPECT_EQ(section_text(uki, sections[UKI_SECTION_PROFILE]), "ID=two");
  // Profile 1 brings no kernel of its own, so this one must come from the base part.
  EXPECT_NE(sections[UKI_SECTION_KIVAR].memory_size, 0u);
  // Profile 0 was not chosen, and its .cmdline must not leak into the result.
  EXPECT_NE(section_text(uki, sections[UKI_SECTION_CMDLINE]), "profile one");
  EXPECT_TRUE(console.calls.empty());
}

struct find_failure_case {
  const char* name;
  pe_builder_image image;
  uint32_t profile;
  efi_status want;
  // Null means that the call is expected to print nothing at all.
  const char* message;
};

TEST_F(stub, find_sections_failures_have_fixed_statuses) {
  pe_builder_image bad_headers = pe_builder_default_image();
  pe_builder_apply_fault(&bad_headers, pe_builder_fault::bad_signature);
  pe_builder_image only_profiles = pe_builder_default_image();
  only_profiles.sections.clear();
  pe_builder_add_profile(&only_profiles, "ID=x", {pe_builder_text_section(".kivar", "k")});
  // The two-profile image has profiles 0 and 1, so asking for 3 runs past the last one. That case
  // and the missing kernel share EFI_NOT_FOUND and are told apart by their messages.
  const find_failure_case cases[] = {
      {"bad headers", bad_headers, 0, EFI_LOAD_ERROR, "@find_sections: Unable to locate PE section table: Load error"},
      {"missing profile", image_with_two_profiles(), 3, EFI_NOT_FOUND,
       "@find_sections: Unable to locate embedded per-profile PE sections: Not found"},
      {"no kernel", image_without_kernel(), 0, EFI_NOT_FOUND, "@find_sections: Image lacks .kivar section."},
      // Profile 0 of an image whose base part is empty: only the profile has the kernel.
      {"kernel only in a profile, none chosen", only_profiles, 0, EFI_SUCCESS, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The console keeps its text between cases; without clearing, a message from an earlier case
    // could satisfy the search or break the check for silence.
    console.calls.clear();
    loaded_uki uki{c.image};
    located_section sections[UKI_SECTION_COUNT] = {};
    EXPECT_EQ(find_sections(&uki.loaded_image, c.profile, sections), c.want);
    if (c.message)
      EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
    else
      EXPECT_TRUE(console.calls.empty()) << console.text();
  }
}

std::u16string record_description(const fake_measurement& m) {
  // EV_IPL: a 18-byte head, then the UTF-16 description with its NUL.
  std::u16string d;
  // Joins two bytes, low one first, into each unit: 0x2e 0x00 becomes '.'. The bound i + 1 leaves
  // out an odd last byte, and a record no longer than the head gives an empty string.
  for (size_t i = 18; i + 1 < m.record.size(); i += 2)
    d.push_back(static_cast<char16_t>(m.record[i] | (m.record[i + 1] << 8)));
  // Drops a single NUL only, so a description terminated twice would still differ from the
  // expected name.
  if (!d.empty() && d.back() == 0)
    d.pop_back();
  return d;
}

TEST_F(stub, sections_are_measured_name_then_contents_except_the_signature) {
  pe_builder_image image = pe_builder_default_image();
  image.sections.push_back(pe_builder_text_section(".pcrsig", "{}"));
  image.sections.push_back(pe_builder_text_section(".uname", "6.1.0"));
  loaded_uki uki{image};
  located_section sections[UKI_SECTION_COUNT] = {};
  ASSERT_EQ(find_sections(&uki.loaded_image, 0, sections), EFI_SUCCESS);

  fake_tcg2 tcg2;
  tcg2.install(handles);
  // 7 is none of the results the call can report here (1, 0 or -1), so a flag left unwritten is
  // noticed.
  int measured = 7;
  measure_sections(&uki.loaded_image, sections, &measured);
  EXPECT_EQ(measured, 1);

  std::vector<std::string> want_names;
  // Builds the expected order from the section index, not from the position in the image: .uname
  // was added last but is measured ahead of .sbat.
  for (size_t i = 0; i < UKI_SECTION_COUNT; i++)
    if (sections[i].memory_size != 0 && i != UKI_SECTION_PCRSIG)
      want_names.push_back(uki_section_names[i]);
  // Spelling the list out keeps the loop below from passing over an empty or shortened one.
  ASSERT_EQ(want_names, (std::vector<std::string>{".kivar", ".osrel", ".cmdline", ".uname", ".sbat"}));
  // Five sections give ten events: for section k the name is event 2k and the contents are event
  // 2k + 1.
  ASSERT_EQ(tcg2.log.events.size(), 2 * want_names.size());
  for (size_t k = 0; k < want_names.size(); k++) {
    SCOPED_TRACE(want_names[k]);
    const fake_measurement& name_event = tcg2.log.events[2 * k];
    const fake_measurement& data_event = tcg2.log.events[2 * k + 1];
    std::string name = want_names[k];
    EXPECT_EQ(name_event.register_index, 11u);
    // The name is measured as 8-bit text including its NUL, so ".kivar" makes 7 bytes, while the
    // description in the log record is UTF-16.
    EXPECT_EQ(name_event.data, std::vector<uint8_t>(name.c_str(), name.c_str() + name.size() + 1));
    std::u16string wide(name.begin(), name.end());
    EXPECT_EQ(record_description(name_event), wide);
    EXPECT_EQ(data_event.register_index, 11u);
    size_t index = 0;
    // The search ends because each name was taken from this same array above.
    while (uki_section_names[index] != name)
      index++;
    EXPECT_EQ(data_event.data, uki.contents(sections[index]));
    EXPECT_EQ(record_description(data_event), wide);
  }
}

TEST_F(stub, measured_flag_says_none_some_or_all) {
  loaded_uki uki{pe_builder_default_image()};
  located_section sections[UKI_SECTION_COUNT] = {};
  ASSERT_EQ(find_sections(&uki.loaded_image, 0, sections), EFI_SUCCESS);

  int measured = 7;
  measure_sections(&uki.loaded_image, sections, &measured);
  EXPECT_EQ(measured, 0);  // no TPM: events were due but none was measured

  fake_tcg2 tcg2;
  tcg2.install(handles);
  // Lets three extends through and fails one, so the fourth call fails: the contents of the second
  // section.
  tcg2.log.fail_extend(EFI_DEVICE_ERROR, 3, 1);
  measure_sections(&uki.loaded_image, sections, &measured);
  EXPECT_EQ(measured, 0);
  // Four sections with two extends each.
  EXPECT_EQ(tcg2.log.extend_calls, 8u);  // a failure does not stop the others

  // With every size 0 there is nothing to measure, which is reported as -1 and so stays distinct
  // from a failed measurement.
  located_section none[UKI_SECTION_COUNT] = {};
  measure_sections(&uki.loaded_image, none, &measured);
  EXPECT_EQ(measured, -1);
}

TEST_F(stub, run_measures_the_chosen_profile_into_pcr_12) {
  // "@1" selects the profile and is cut off; "quiet" remains as the command line.
  loaded_uki uki{image_with_two_profiles(), u"@1 quiet"};
  uki.install(handles);
  fake_tcg2 tcg2;
  tcg2.install(handles);
  // The fixture's ".kivar" is no PE image: the launch refuses it after everything was measured.
  EXPECT_EQ(run(uki.handle()), EFI_LOAD_ERROR);

  // The first and the last event are accessed below, which needs a log that is not empty.
  ASSERT_FALSE(tcg2.log.events.empty());
  const fake_measurement& profile_event = tcg2.log.events[0];
  EXPECT_EQ(profile_event.register_index, 12u);
  // The profile number is measured as UTF-16 text with its NUL, not as a binary integer: the digit
  // '1' is one unit, the terminator the other.
  EXPECT_EQ(profile_event.data, (std::vector<uint8_t>{'1', 0, 0, 0}));
  // Then the sections of profile 1 over the base: the base's ".cmdline" and profile 1's
  // ".profile" and ".initrd" among them, each name then contents.
  std::vector<const fake_measurement*> sections;
  for (const auto& e : tcg2.log.events)
    if (e.register_index == 11)
      sections.push_back(&e);
  std::vector<std::string> names;
  // Steps over the contents events and takes the names, leaving off the NUL that was measured with
  // each.
  for (size_t i = 0; i < sections.size(); i += 2)
    names.emplace_back(sections[i]->data.begin(), sections[i]->data.end() - 1);
  EXPECT_EQ(names, (std::vector<std::string>{".kivar", ".osrel", ".cmdline", ".initrd", ".sbat", ".profile"}));
  EXPECT_NE(console.text().find("@kivar_exec: Bad kernel image: Load error"), std::string::npos);
  // The passed line, left after the profile selection, is measured into PCR 12 after the
  // sections (Secure Boot is off: the variable store has no "SecureBoot").
  const fake_measurement& last = tcg2.log.events.back();
  EXPECT_EQ(last.register_index, 12u);
  // "quiet" in UTF-16 with its NUL, 12 bytes; nothing of the "@1 " prefix is measured here.
  EXPECT_EQ(last.data, (std::vector<uint8_t>{'q', 0, 'u', 0, 'i', 0, 'e', 0, 't', 0, 0, 0}));
}

TEST_F(stub, run_without_profile_measures_no_profile_event) {
  // The image also has no load options, so no passed command line adds an event to PCR 12 either.
  loaded_uki uki{pe_builder_default_image()};
  uki.install(handles);
  fake_tcg2 tcg2;
  tcg2.install(handles);
  run(uki.handle());
  for (const auto& e : tcg2.log.events)
    EXPECT_EQ(e.register_index, 11u);
}

struct load_options_case {
  const char* name;
  std::u16string options;  // as given, without an implied NUL
  uint32_t size;           // LoadOptionsSize in bytes
  bool null_buffer;
  // 0 when no profile was selected, the same value as an explicit "@0" would stand for.
  uint32_t want_profile;
  const char16_t* want_cmdline;  // null: no command line
};

// LoadOptionsSize for text whose NUL is counted: "@2" gives (2 + 1) * 2 = 6 bytes.
uint32_t with_nul(std::u16string_view s) {
  return static_cast<uint32_t>((s.size() + 1) * 2);
}

TEST_F(stub, load_options_give_profile_and_command_line) {
  const std::u16string tab = u"a\tb";
  // A selector needs "@", digits and then a blank or the end; otherwise the text stays whole as
  // the command line and the profile is 0. 4294967295 is refused although it fits 32 bits, so
  // 4294967294 is the largest choice. A size of 5 holds two whole units and the odd byte is
  // ignored. A tab before the NUL discards the entire line, while DEL turns into a blank and is
  // then trimmed from the end.
  const load_options_case cases[] = {
      {"profile and text", u"@2 quiet splash", with_nul(u"@2 quiet splash"), false, 2, u"quiet splash"},
      {"profile alone", u"@2", with_nul(u"@2"), false, 2, u""},
      {"digits then letters", u"@2x quiet", with_nul(u"@2x quiet"), false, 0, u"@2x quiet"},
      {"blank after @", u"@ 2", with_nul(u"@ 2"), false, 0, u"@ 2"},
      {"reserved number", u"@4294967295", with_nul(u"@4294967295"), false, 0, u"@4294967295"},
      {"largest profile", u"@4294967294", with_nul(u"@4294967294"), false, 4294967294u, u""},
      {"overflow", u"@99999999999999999999 x", with_nul(u"@99999999999999999999 x"), false, 0,
       u"@99999999999999999999 x"},
      {"extra blanks go", u"@2   quiet ", with_nul(u"@2   quiet "), false, 2, u"quiet"},
      {"tab ignores all", tab, with_nul(tab), false, 0, nullptr},
      {"size 1", u"x", 1, false, 0, nullptr},
      {"null buffer with a size", u"", 100, true, 0, nullptr},
      {"odd size takes whole units", u"ab", 5, false, 0, u"ab"},
      {"no NUL", u"abc", 6, false, 0, u"abc"},
      {"control after NUL is not looked at", std::u16string(u"ok\0\x01", 4), 8, false, 0, u"ok"},
      {"high units kept, DEL blanked", u"\u00e9\x7f", with_nul(u"\u00e9\x7f"), false, 0, u"\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string buffer = c.options;
    // Terminates the buffer for all cases, but only the size decides what the parser may read: in
    // the "no NUL" case the 6 bytes stop just short of it.
    buffer.push_back(0);
    efi_loaded_image_protocol loaded_image{};
    loaded_image.LoadOptions = c.null_buffer ? nullptr : buffer.data();
    loaded_image.LoadOptionsSize = c.size;
    // No case expects 77, so a profile left unwritten fails the check.
    uint32_t profile = 77;
    // Something held before: the call replaces it in every case.
    pool_ptr<char16_t> cmdline{static_cast<char16_t*>(xmalloc(sizeof(char16_t)))};
    // The handle carries no shell parameters protocol, which sends the parser to the load options.
    process_arguments(&loaded_image, &loaded_image, &profile, &cmdline);
    EXPECT_EQ(profile, c.want_profile);
    // Null and empty are different results: "@2" alone gives an empty string, ignored options give
    // null.
    if (c.want_cmdline) {
      ASSERT_NE(cmdline.get(), nullptr);
      EXPECT_EQ(std::u16string(cmdline.get()), c.want_cmdline);
    } else {
      EXPECT_EQ(cmdline.get(), nullptr);
    }
  }
}

struct shell_case {
  const char* name;
  std::vector<std::u16string> argv;
  uint32_t want_profile;
  const char16_t* want_cmdline;
};

TEST_F(stub, shell_arguments_win_over_load_options) {
  // The program name is skipped and the rest joined with single blanks, so the empty argument
  // between "a" and "b" leaves two. A profile with no words after it gives null here, unlike the
  // empty string from load options.
  const shell_case cases[] = {
      {"profile and words", {u"stub.efi", u"@1", u"a", u"", u"b"}, 1, u"a  b"},
      {"not a profile", {u"stub.efi", u"@1x", u"a"}, 0, u"@1x a"},
      {"profile alone", {u"stub.efi", u"@3"}, 3, nullptr},
      {"program only", {u"stub.efi"}, 0, nullptr},
      {"plain words", {u"stub.efi", u"quiet", u"splash"}, 0, u"quiet splash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Argv wants writable strings, so the case is copied. The pointers go into these strings,
    // which must stay unchanged in number and alive until the call is done.
    std::vector<std::u16string> storage = c.argv;
    std::vector<char16_t*> argv;
    for (auto& a : storage)
      argv.push_back(a.data());
    efi_shell_parameters_protocol shell{};
    shell.Argv = argv.data();
    shell.Argc = argv.size();
    efi_loaded_image_protocol loaded_image{};
    // Would select profile 5 if it were read. Even with the program name as the only argument it
    // must not be, because the presence of the shell protocol decides the source.
    std::u16string ignored = u"@5 from load options";
    loaded_image.LoadOptions = ignored.data();
    loaded_image.LoadOptionsSize = with_nul(ignored);
    fake_handles local;
    local.install(fw);
    local.add(&shell, EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &shell);

    uint32_t profile = 77;
    pool_ptr<char16_t> cmdline;
    process_arguments(&shell, &loaded_image, &profile, &cmdline);
    EXPECT_EQ(profile, c.want_profile);
    if (c.want_cmdline) {
      ASSERT_NE(cmdline.get(), nullptr);
      EXPECT_EQ(std::u16string(cmdline.get()), c.want_cmdline);
    } else {
      EXPECT_EQ(cmdline.get(), nullptr);
    }
    cmdline.reset();
    // Puts the fixture's handle table back into the boot services before the local one goes out of
    // scope.
    handles.install(fw);
  }
}

// The kernel that does not start leaves the devicetree table as the firmware had it, whether the
// image's blob was installed or its installation failed.
TEST_F(stub, run_installs_the_embedded_devicetree_and_the_clean_up_puts_the_earlier_table_back) {
  const std::vector<uint8_t> blob = devicetree_default().build();
  pe_builder_image image = pe_builder_default_image();
  image.sections.push_back(pe_builder_text_section(".dtb", {reinterpret_cast<const char*>(blob.data()), blob.size()}));
  loaded_uki uki{image};
  uki.install(handles);
  fake_config_tables tables;
  tables.install(fw);
  // Only the address matters: the table entry must point here again after run.
  const int firmware_table = 0;
  tables.add(DEVICETREE_TABLE_GUID, &firmware_table);

  for (efi_status fixup_status : {EFI_SUCCESS, EFI_DEVICE_ERROR}) {
    SCOPED_TRACE(fixup_status);
    // Console text adds up over both passes, so the search below starts at what this pass printed.
    const size_t shown = console.text().size();
    fake_dt_fixup fixup{handles};
    fixup.script = {{fixup_status}};
    EXPECT_EQ(run(uki.handle()), EFI_LOAD_ERROR);
    ASSERT_EQ(fixup.calls.size(), 1u);
    EXPECT_EQ(fixup.calls[0].first_bytes, std::vector<uint8_t>(blob.begin(), blob.begin() + 8));
    EXPECT_EQ(tables.find(DEVICETREE_TABLE_GUID), &firmware_table);
    // One entry means the earlier table was put back in its own slot, with none added beside it.
    EXPECT_EQ(tables.entries.size(), 1u);
    const bool logged = console.text().substr(shown).find(
                            "Error loading embedded devicetree, ignoring: Device error") != std::string::npos;
    EXPECT_EQ(logged, fixup_status != EFI_SUCCESS);
    // The fake lives for one pass only, so its protocol must be gone before the next pass
    // registers another.
    handles.uninstall(fixup.handle, EFI_DT_FIXUP_PROTOCOL_GUID);
  }
  // One installation record undoes only the last installation; the pages of the earlier ones stay
  // with the firmware, as they would before a kernel starts.
  fw.keep_live("pages of devicetrees replaced by a later addon's");
}

// Three addon devicetrees: a failed installation skips that one; a failed measurement ends the
// loop after the blob it could not measure.
TEST_F(stub, addon_devicetrees_install_in_load_order_each_measured) {
  fake_config_tables tables;
  tables.install(fw);
  fake_tcg2 tcg2;
  tcg2.install(fw);
  // Different compatible strings make the blobs differ, which lets the measurements be matched to
  // them by content.
  const std::vector<uint8_t> blobs[] = {devicetree_default("acme,one").build(), devicetree_default("acme,two").build(),
                                        devicetree_default("acme,three").build()};
  addon_results addons;
  const char16_t* names[] = {u"a.addon.efi", u"b.addon.efi", u"c.addon.efi"};
  for (size_t i = 0; i < 3; i++)
    named_addon_append(&addons.dt_addons, &addons.n_dt_addons, names[i], blobs[i].data(), blobs[i].size());

  struct dt_case {
    const char* name;
    std::vector<efi_status> fixups;  // one answer per installation
    size_t failed_extend;            // the measurement that fails, counted from 1; 0: none
    std::vector<size_t> measured;    // the blobs measured, in order
    const char* message;
  };
  // In the second case blob 1 is missing from the measurements, which shows that an addon is
  // measured only once it is installed. In the third the first blob is installed but its extend
  // fails, so no event is recorded and the other two are never tried.
  const dt_case cases[] = {
      {"all installed", {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS}, 0, {0, 1, 2}, nullptr},
      {"second fails to install",
       {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS},
       0,
       {0, 2},
       "Error loading addon devicetree, ignoring: Device error"},
      {"first measurement fails",
       {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
       1,
       {},
       "Unable to extend PCR 12 with DTB addon 'a.addon.efi': Device error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t shown = console.text().size();
    tcg2.log.events.clear();
    // A failure count of 0 disarms whatever the previous case set up. The line below then arms a
    // single failure: the 1-based number 1 becomes 0 calls let through.
    tcg2.log.fail_extend(EFI_SUCCESS, 0, 0);
    if (c.failed_extend != 0)
      tcg2.log.fail_extend(EFI_DEVICE_ERROR, c.failed_extend - 1, 1);
    fake_dt_fixup fixup{handles};
    for (efi_status status : c.fixups)
      fixup.script.push_back({status});
    devicetree_install_state state{};
    int measured = -1;
    install_addon_devicetrees(&state, &addons, &measured);
    devicetree_cleanup(&state);
    std::vector<size_t> got;
    for (const auto& e : tcg2.log.events) {
      EXPECT_EQ(e.register_index, PCR_KERNEL_PARAMETERS);
      for (size_t i = 0; i < 3; i++)
        if (e.data == blobs[i])
          got.push_back(i);
    }
    EXPECT_EQ(got, c.measured);
    // An addon that fails to install still counts as a call, so there are three unless a failed
    // measurement ends the loop after the first.
    EXPECT_EQ(fixup.calls.size(), c.failed_extend != 0 ? 1u : 3u);
    if (c.message)
      EXPECT_NE(console.text().substr(shown).find(c.message), std::string::npos) << console.text().substr(shown);
    handles.uninstall(fixup.handle, EFI_DT_FIXUP_PROTOCOL_GUID);
  }
  // One installation record undoes only the last installation; the pages of the earlier ones stay
  // with the firmware, as they would before a kernel starts.
  fw.keep_live("pages of devicetrees replaced by a later addon's");
}

// The splash is drawn right after the measurement, and the variables are published before the
// launch, whatever the launch then does.
TEST_F(stub, run_draws_the_splash_and_publishes_the_variables) {
  bmp_builder picture;
  // Two rows of two pixels, three bytes per pixel. BMP stores the bottom row first.
  picture.rows = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}};
  const std::vector<uint8_t> bmp = picture.build();
  pe_builder_image image = pe_builder_default_image();
  image.sections.push_back(pe_builder_text_section(".splash", {reinterpret_cast<const char*>(bmp.data()), bmp.size()}));
  loaded_uki uki{image};
  uki.install(handles);
  fake_graphics_output gop;
  gop.install(fw);

  EXPECT_EQ(run(uki.handle()), EFI_LOAD_ERROR);
  ASSERT_EQ(gop.blt_calls.size(), 3u);
  // The top row is the file's second, at the centre of the 1024 x 768 screen.
  const efi_graphics_output_blt_pixel top_left = gop.pixel(511, 383);
  EXPECT_EQ((std::vector<uint8_t>{top_left.Blue, top_left.Green, top_left.Red}),
            (std::vector<uint8_t>{0x10, 0x20, 0x30}));
  for (const char16_t* name : {u"StubInfo", u"StubFeatures", u"StubProfile", u"LoaderFirmwareInfo",
                               u"LoaderFirmwareType", u"LoaderTpm2ActivePcrBanks"}) {
    const fake_variables::variable* v = variables.find(LOADER_VENDOR_GUID, name);
    ASSERT_NE(v, nullptr);
    // Without the non-volatile attribute the variables are gone after a reset, so they describe
    // the current boot only.
    EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  }
}

}  // namespace
