#include "src/boot/cmdline.h"

#include <array>
#include <deque>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/efi/protocol/loaded-image.h"
#include "src/boot/console.h"
#include "src/boot/efi-string.h"
#include "src/boot/measure.h"
#include "src/boot/util.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/graphics-output.h"
#include "test/fake-firmware/pci-io.h"
#include "test/fake-firmware/tcg2.h"
#include "test/fake-firmware/variables.h"
#include "test/sim-cpu/stub-cpu.h"
#include "test/unit/boot/test-env.h"
#include "test/unit/builders/stub-device-path-builder.h"
#include "test/unit/builders/stub-smbios-builder.h"

namespace {

// RULES_ROWS, CONSOLE_ROWS and EXTRAS_ROWS are also read by test/e2e/test_cmdline_model.py,
// which checks the Python model of these rules against every row: keep their columns, and write
// each value as a plain literal (a string, nullptr, true, false, a number).

struct rules_row {
  const char* name;
  bool secure_boot;
  bool confidential_vm;
  const char* embedded;                          // the ".cmdline" section; nullptr: no such section
  const char16_t* passed;                        // what argument parsing left; nullptr: nothing passed
  const char* smbios_extra;                      // the extra-line OEM string's value; nullptr: no such string
  const char16_t* want;                          // nullptr: no command line at all
  std::array<const char16_t*, 2> want_measured;  // PCR 12 load-options events, in order
};

// clang-format off
constexpr rules_row RULES_ROWS[] = {
    {"sb off, no cvm, embedded, passed", false, false, "quiet", u"single", "extra=1", u"single extra=1", {u"single", u"extra=1"}},
    {"sb off, no cvm, embedded, nothing passed", false, false, "quiet", nullptr, "extra=1", u"quiet extra=1", {u"extra=1"}},
    {"sb off, no cvm, no embedded, passed", false, false, nullptr, u"single", "extra=1", u"single extra=1", {u"single", u"extra=1"}},
    {"sb off, no cvm, no embedded, nothing passed", false, false, nullptr, nullptr, "extra=1", u"extra=1", {u"extra=1"}},
    {"sb off, cvm, embedded, passed", false, true, "quiet", u"single", "extra=1", u"single", {u"single"}},
    {"sb off, cvm, embedded, nothing passed", false, true, "quiet", nullptr, "extra=1", u"quiet", {}},
    {"sb off, cvm, no embedded, passed", false, true, nullptr, u"single", "extra=1", u"single", {u"single"}},
    {"sb off, cvm, no embedded, nothing passed", false, true, nullptr, nullptr, "extra=1", nullptr, {}},
    {"sb on, no cvm, embedded, passed", true, false, "quiet", u"single", "extra=1", u"quiet extra=1", {u"extra=1"}},
    {"sb on, no cvm, embedded, nothing passed", true, false, "quiet", nullptr, "extra=1", u"quiet extra=1", {u"extra=1"}},
    {"sb on, no cvm, no embedded, passed", true, false, nullptr, u"single", "extra=1", u"single extra=1", {u"single", u"extra=1"}},
    {"sb on, no cvm, no embedded, nothing passed", true, false, nullptr, nullptr, "extra=1", u"extra=1", {u"extra=1"}},
    {"sb on, cvm, embedded, passed", true, true, "quiet", u"single", "extra=1", u"quiet", {}},
    {"sb on, cvm, embedded, nothing passed", true, true, "quiet", nullptr, "extra=1", u"quiet", {}},
    {"sb on, cvm, no embedded, passed", true, true, nullptr, u"single", "extra=1", nullptr, {}},
    {"sb on, cvm, no embedded, nothing passed", true, true, nullptr, nullptr, "extra=1", nullptr, {}},
    {"an empty passed line is none", true, false, "quiet", u"", "extra=1", u"quiet extra=1", {u"extra=1"}},
    {"an empty passed line and no embedded one", false, false, nullptr, u"", nullptr, nullptr, {}},
    {"no SMBIOS extra", false, false, nullptr, u"single", nullptr, u"single", {u"single"}},
    {"embedded line is sanitised", true, false, "\tquiet\nsplash \x7f", u"single", nullptr, u"quiet splash", {}},
    {"embedded line is UTF-8", false, false, "name=caf\xc3\xa9", nullptr, nullptr, u"name=caf\u00e9", {}},
    {"embedded line of blanks is empty", false, false, "   ", nullptr, "extra=1", u"extra=1", {u"extra=1"}},
};
// clang-format on

struct console_row {
  const char* name;
  const char16_t* base;  // the command line before the console options; nullptr: none
  int serial_index;      // ConOut's UART index; -1: ConOut is no serial port
  bool virtio;           // one VirtIO console PCI device
  bool graphics;         // a graphics output protocol
  const char16_t* want;
};

// clang-format off
constexpr console_row CONSOLE_ROWS[] = {
    {"serial index 0", u"quiet", 0, false, false, u"quiet console=uart,io,0x3f8"},
    {"serial index 1, VirtIO and graphics", u"quiet", 1, true, true, u"quiet console=uart,io,0x2f8 console=hvc0 console=tty0"},
    {"serial index 2 and graphics", u"quiet", 2, false, true, u"quiet console=uart,io,0x3e8 console=tty0"},
    {"serial index 3 without a command line", nullptr, 3, false, false, u"console=uart,io,0x2e8"},
    {"serial index 3 after an empty command line", u"", 3, false, false, u"console=uart,io,0x2e8"},
    {"VirtIO alone", u"quiet", -1, true, false, u"quiet console=hvc0"},
    {"graphics alone adds nothing", u"quiet", -1, false, true, u"quiet"},
    {"serial index 5 is no legacy port", u"quiet", 5, false, true, u"quiet"},
    {"serial index 5 and VirtIO", u"quiet", 5, true, false, u"quiet console=hvc0"},
    {"console= at the start", u"console=ttyS0 quiet", 1, true, true, u"console=ttyS0 quiet"},
    {"console= after a blank", u"quiet console=ttyS0", 1, true, true, u"quiet console=ttyS0"},
    {"console= inside a word does not count", u"xconsole=1", 0, false, false, u"xconsole=1 console=uart,io,0x3f8"},
    {"console without = does not count", u"console", 0, false, false, u"console console=uart,io,0x3f8"},
};
// clang-format on

struct extras_row {
  const char* name;
  const char16_t* base;
  const char16_t* addons;    // the addons' joined text; nullptr: none
  const char* smbios_extra;  // nullptr: no such OEM string
  const char16_t* want;
  std::array<const char16_t*, 2> want_measured;
};

// clang-format off
constexpr extras_row EXTRAS_ROWS[] = {
    {"base, addon text and SMBIOS extra in that order", u"x", u"a", "b", u"x a b", {u"a", u"b"}},
    {"addon text without a base", nullptr, u"a", nullptr, u"a", {u"a"}},
    {"addon text is sanitised", u"x", u"\ta\tb ", nullptr, u"x a b", {u"a b"}},
    {"addon text of blanks is dropped", u"x", u"  ", "b", u"x b", {u"b"}},
    {"SMBIOS extra of control characters only is dropped", u"x", nullptr, "\x01\x02\t", u"x", {}},
    {"SMBIOS extra is sanitised UTF-8", nullptr, nullptr, " caf\xc3\xa9\x7f", u"caf\u00e9", {u"caf\u00e9"}},
    {"an empty SMBIOS extra", u"x", nullptr, "", u"x", {}},
};
// clang-format on

std::u16string_view str16(const char16_t* s) {
  return s ? std::u16string_view(s) : std::u16string_view();
}

std::vector<uint8_t> utf16z_bytes(std::u16string_view s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// The load-options record, written out field by field: Size, HeaderSize 14, HeaderVersion 1,
// PCR 12, EV_IPL (13), then the text with its NUL as the description.
std::vector<uint8_t> want_load_options_record(std::u16string_view text) {
  std::vector<uint8_t> description = utf16z_bytes(text);
  std::vector<uint8_t> out;
  auto u32 = [&](uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<uint8_t>(v >> shift));
  };
  u32(static_cast<uint32_t>(18 + description.size()));
  u32(14);
  out.push_back(1);
  out.push_back(0);
  u32(12);
  u32(13);
  out.insert(out.end(), description.begin(), description.end());
  return out;
}

// The texts measured into the TPM, each checked to be a load-options event whose data is the
// text with its NUL.
std::vector<std::u16string> measured_texts(const fake_tcg2& tcg) {
  std::vector<std::u16string> out;
  for (const auto& e : tcg.log.events) {
    std::u16string text;
    for (size_t i = 0; i + 3 < e.data.size(); i += 2)
      text.push_back(static_cast<char16_t>(e.data[i] | (e.data[i + 1] << 8)));
    EXPECT_EQ(e.register_index, 12u);
    EXPECT_EQ(e.data, utf16z_bytes(text));
    EXPECT_EQ(e.record, want_load_options_record(text));
    out.push_back(text);
  }
  return out;
}

std::vector<std::u16string> texts(const std::array<const char16_t*, 2>& a) {
  std::vector<std::u16string> out;
  for (const char16_t* s : a)
    if (s)
      out.emplace_back(s);
  return out;
}

char16_t* pool_copy(const char16_t* s) {
  return s ? xcopy_str16_n(s, SIZE_MAX) : nullptr;
}

// A serial terminal's path: PCI bridge, then the UART's ACPI node (HID PNP0501, UID index).
std::vector<uint8_t> uart_path(uint32_t index) {
  std::vector<uint8_t> acpi;
  for (uint32_t v : {EISA_PNP0501, index})
    for (int shift = 0; shift < 32; shift += 8)
      acpi.push_back(static_cast<uint8_t>(v >> shift));
  return device_path_builder{}.pci(0x1f, 0).node(ACPI_DEVICE_PATH, ACPI_DP, acpi).end();
}

// One page of image whose ".cmdline" holds the text at offset 0x100. The rest of the page is
// text too, so a conversion that runs past the section shows.
struct image_with_cmdline {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4096, 'X');
  efi_loaded_image_protocol loaded_image{};
  located_section sections[UKI_SECTION_COUNT] = {};

  explicit image_with_cmdline(const char* cmdline)
      : image_with_cmdline(cmdline ? std::optional<std::string_view>(cmdline) : std::nullopt) {}
  explicit image_with_cmdline(std::optional<std::string_view> cmdline, size_t section_size = SIZE_MAX) {
    loaded_image.ImageBase = bytes.data();
    loaded_image.ImageSize = bytes.size();
    if (!cmdline)
      return;
    std::copy(cmdline->begin(), cmdline->end(), bytes.begin() + 0x100);
    uint64_t size = section_size == SIZE_MAX ? cmdline->size() : section_size;
    sections[UKI_SECTION_CMDLINE] = {size, 0x100, size, 0x400};
  }
};

// The machine of one case: its own handle database with a TPM, a variable store, configuration
// tables and a CPU; no console is detected unless the case adds one.
struct machine {
  fake_firmware& fw;
  fake_handles& fixture_handles;
  fake_handles handles;
  fake_variables vars;
  fake_config_tables tables;
  fake_tcg2 tcg;
  stub_sim_cpu cpu;
  std::deque<fake_console> consoles;
  std::deque<fake_pci_device> pci;
  std::optional<fake_graphics_output> gop;

  machine(fake_firmware& f, fake_handles& outer, bool with_tpm = true) : fw(f), fixture_handles(outer) {
    handles.install(fw);
    vars.install(fw);
    tables.install(fw);
    if (with_tpm)
      tcg.install(handles);
    fw.system_table.ConsoleOutHandle = nullptr;
  }
  ~machine() {
    fw.system_table.ConsoleOutHandle = nullptr;
    fixture_handles.install(fw);
  }

  void secure_boot(bool on) {
    vars.put(EFI_GLOBAL_VARIABLE, u"SecureBoot", {static_cast<uint8_t>(on ? 1 : 0)},
             EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  }
  void confidential_vm(bool on) {
    if (on)
      sim_cpu_tdx_guest(cpu);
  }
  // OEM strings with the extra line when value is given, and another string either way.
  void smbios_extra(const char* value) {
    std::string extra = std::string(SMBIOS_KERNEL_CMDLINE_EXTRA_PREFIX) + (value ? value : "");
    smbios_builder b;
    if (value)
      b.oem_strings({"io.corvane.boot.loglevel=info", extra});
    else
      b.oem_strings({"io.corvane.boot.loglevel=info"});
    install_smbios(tables, b.end_of_table().bytes, smbios_entry::bits64);
  }
  // ConOut on a handle of its own, a serial port of that index when index >= 0.
  void serial_console(int index) {
    consoles.emplace_back();
    consoles.back().mirror_to_stderr = false;
    std::vector<uint8_t> path =
        index >= 0 ? uart_path(static_cast<uint32_t>(index)) : device_path_builder{}.pci(2, 0).end();
    fw.system_table.ConsoleOutHandle = consoles.back().add_to(handles, path);
  }
  void virtio_console() { pci.emplace_back(VIRTIO_PCI_VENDOR_ID, VIRTIO_CONSOLE_PCI_DEVICE_ID).install(handles); }
  void graphics_output() { gop.emplace().install(handles); }
};

class cmdline : public stub_test {
 protected:
  // The logged messages without their call-site prefix.
  std::vector<std::string> messages() const {
    static const std::regex line(R"(src/boot/[\w.-]+:\d+@\w+: ([^\r\n]*)\r\n)");
    std::vector<std::string> out;
    std::string text = console.text();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& message) {
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }
};

TEST_F(cmdline, rules_table) {
  for (const auto& row : RULES_ROWS) {
    SCOPED_TRACE(row.name);
    machine m(fw, handles);
    m.secure_boot(row.secure_boot);
    m.confidential_vm(row.confidential_vm);
    m.smbios_extra(row.smbios_extra);
    image_with_cmdline image(row.embedded);

    char16_t* text = pool_copy(row.passed);
    int parameters_measured = -1;
    settle_command_line(&image.loaded_image, image.sections, &text, &parameters_measured);
    // Secure Boot is asked only about a passed line, the CPU only when Secure Boot is on and the
    // image has no line of its own.
    bool passed = row.passed && *row.passed;
    EXPECT_EQ(m.vars.get_calls > 0, passed);
    EXPECT_EQ(m.cpu.reads_of_leaf(0) > 0, passed && row.secure_boot && !row.embedded);

    cmdline_append_extras(nullptr, &text, &parameters_measured);
    pool_ptr<char16_t> result{text};
    if (row.want) {
      ASSERT_NE(result.get(), nullptr);
      EXPECT_EQ(str16(result.get()), str16(row.want));
    } else {
      EXPECT_EQ(result.get(), nullptr);
    }
    std::vector<std::u16string> want_measured = texts(row.want_measured);
    EXPECT_EQ(measured_texts(m.tcg), want_measured);
    EXPECT_EQ(parameters_measured, want_measured.empty() ? -1 : 1);
  }
}

TEST_F(cmdline, a_passed_line_that_is_used_keeps_its_allocation) {
  machine m(fw, handles);
  m.secure_boot(false);
  image_with_cmdline image("quiet");
  pool_ptr<char16_t> passed{pool_copy(u"single")};
  char16_t* text = passed.get();
  int parameters_measured = -1;
  settle_command_line(&image.loaded_image, image.sections, &text, &parameters_measured);
  EXPECT_EQ(text, passed.get());
  EXPECT_EQ(str16(text), u"single");
}

TEST_F(cmdline, embedded_line_stays_inside_its_section) {
  struct embedded_case {
    const char* name;
    std::string_view bytes;
    size_t section_size;
    std::u16string_view want;
  };
  const embedded_case cases[] = {
      {"ends at a NUL", std::string_view("quiet\0splash", 12), 12, u"quiet"},
      {"ends with the section, without a NUL", "quiet", 5, u"quiet"},
      {"ends with a shorter section", "quiet splash", 5, u"quiet"},
      {"a multi-byte sequence cut by the section's end", "caf\xc3\xa9", 4, u"caf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine m(fw, handles);
    image_with_cmdline image(c.bytes, c.section_size);
    char16_t* text = nullptr;
    int parameters_measured = -1;
    settle_command_line(&image.loaded_image, image.sections, &text, &parameters_measured);
    pool_ptr<char16_t> result{text};
    ASSERT_NE(result.get(), nullptr);
    EXPECT_EQ(str16(result.get()), c.want);
    EXPECT_EQ(parameters_measured, -1);
  }
}

TEST_F(cmdline, measured_flag_after_earlier_events_and_without_a_tpm) {
  struct flag_case {
    const char* name;
    bool with_tpm;
    efi_status extend_failure;  // EFI_SUCCESS: the TPM accepts every event
    int flag_before;
    int want_flag;
    std::vector<std::string> want_messages;
  };
  const std::string failure =
      "Unable to add load options (i.e. kernel command) line measurement to PCR 12: Device error";
  const flag_case cases[] = {
      {"measured after a measured profile", true, EFI_SUCCESS, 1, 1, {}},
      {"measured after an unmeasured event", true, EFI_SUCCESS, 0, 0, {}},
      {"no TPM: the first event is unmeasured", false, EFI_SUCCESS, -1, 0, {}},
      {"a failed measurement", true, EFI_DEVICE_ERROR, -1, 0, {failure, failure, failure}},
      {"a failed measurement after a measured profile", true, EFI_DEVICE_ERROR, 1, 0, {failure, failure, failure}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine m(fw, handles, c.with_tpm);
    console.calls.clear();
    if (c.extend_failure != EFI_SUCCESS)
      m.tcg.log.fail_extend(c.extend_failure);
    m.secure_boot(false);
    m.smbios_extra("b");
    image_with_cmdline image(nullptr);
    char16_t* text = pool_copy(u"x");
    int parameters_measured = c.flag_before;
    settle_command_line(&image.loaded_image, image.sections, &text, &parameters_measured);
    cmdline_append_extras(u"a", &text, &parameters_measured);
    pool_ptr<char16_t> result{text};
    // Every piece is used, measured or not.
    EXPECT_EQ(str16(result.get()), u"x a b");
    EXPECT_EQ(parameters_measured, c.want_flag);
    EXPECT_EQ(messages(), c.want_messages);
  }
}

TEST_F(cmdline, smbios_extra_through_either_entry_point) {
  for (smbios_entry kind : {smbios_entry::bits64, smbios_entry::bits32}) {
    SCOPED_TRACE(kind == smbios_entry::bits64 ? "64-bit" : "32-bit");
    machine m(fw, handles);
    std::string extra = std::string(SMBIOS_KERNEL_CMDLINE_EXTRA_PREFIX) + "b=2";
    smbios_builder b;
    b.oem_strings(
        {"io.corvane.stub.kernel-cmdline-extr", extra, std::string(SMBIOS_KERNEL_CMDLINE_EXTRA_PREFIX) + "c"});
    install_smbios(m.tables, b.end_of_table().bytes, kind);
    char16_t* text = pool_copy(u"x");
    int parameters_measured = -1;
    cmdline_append_extras(nullptr, &text, &parameters_measured);
    pool_ptr<char16_t> result{text};
    // The first string with the whole prefix counts, and only that one.
    EXPECT_EQ(str16(result.get()), u"x b=2");
    EXPECT_EQ(measured_texts(m.tcg), std::vector<std::u16string>{u"b=2"});
  }
}

TEST_F(cmdline, confidential_vm_keeps_addon_text_and_drops_the_smbios_extra) {
  for (bool snp : {false, true}) {
    SCOPED_TRACE(snp ? "SEV-SNP" : "TDX");
    machine m(fw, handles);
    if (snp)
      sim_cpu_sev_snp_guest(m.cpu);
    else
      sim_cpu_tdx_guest(m.cpu);
    m.smbios_extra("b");
    char16_t* text = pool_copy(u"x");
    int parameters_measured = -1;
    cmdline_append_extras(u"a", &text, &parameters_measured);
    pool_ptr<char16_t> result{text};
    EXPECT_EQ(str16(result.get()), u"x a");
    EXPECT_EQ(measured_texts(m.tcg), std::vector<std::u16string>{u"a"});
  }
}

TEST_F(cmdline, extras_table) {
  for (const auto& row : EXTRAS_ROWS) {
    SCOPED_TRACE(row.name);
    machine m(fw, handles);
    m.smbios_extra(row.smbios_extra);
    char16_t* text = pool_copy(row.base);
    int parameters_measured = -1;
    cmdline_append_extras(row.addons, &text, &parameters_measured);
    pool_ptr<char16_t> result{text};
    ASSERT_NE(result.get(), nullptr);
    EXPECT_EQ(str16(result.get()), str16(row.want));
    std::vector<std::u16string> want_measured = texts(row.want_measured);
    EXPECT_EQ(measured_texts(m.tcg), want_measured);
    EXPECT_EQ(parameters_measured, want_measured.empty() ? -1 : 1);
  }
}

TEST_F(cmdline, passed_line_or_smbios_extra_longer_than_a_kernel_takes_is_refused_unmeasured) {
  const std::u16string longest(CMDLINE_OUTSIDE_UNITS_MAX, u'p');
  const std::u16string too_long = longest + u'p';
  const std::string extra_longest(CMDLINE_OUTSIDE_UNITS_MAX, 'e');
  const std::u16string extra16(extra_longest.begin(), extra_longest.end());
  struct length_case {
    const char* name;
    const char* embedded;
    std::u16string passed;
    std::string smbios_extra;  // empty: no such string
    std::u16string want;       // empty: no command line
    std::vector<std::u16string> want_measured;
    const char* warning;
  };
  // clang-format off
  const length_case cases[] = {
      {"longest passed line", "quiet", longest, "", longest, {longest}, nullptr},
      {"passed line one too long", "quiet", too_long, "", u"quiet", {},
       "Passed command line of 4097 characters is longer than 4096, ignoring."},
      {"passed line far too long, no embedded one", nullptr, std::u16string(40000, u'p'), "", u"", {},
       "Passed command line of 40000 characters is longer than 4096, ignoring."},
      {"longest extra line", nullptr, u"x", extra_longest, u"x " + extra16, {u"x", extra16}, nullptr},
      // Counted as it would be measured: after sanitising.
      {"longest extra line with blanks around", nullptr, u"x", " " + extra_longest + "\t", u"x " + extra16,
       {u"x", extra16}, nullptr},
      {"extra line one too long", nullptr, u"x", extra_longest + "e", u"x", {u"x"},
       "SMBIOS extra command line of 4097 characters is longer than 4096, ignoring."},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.calls.clear();
    machine m(fw, handles);
    m.secure_boot(false);
    m.smbios_extra(c.smbios_extra.empty() ? nullptr : c.smbios_extra.c_str());
    image_with_cmdline image(c.embedded);
    char16_t* text = pool_copy(c.passed.c_str());
    int parameters_measured = -1;
    settle_command_line(&image.loaded_image, image.sections, &text, &parameters_measured);
    cmdline_append_extras(nullptr, &text, &parameters_measured);
    pool_ptr<char16_t> result{text};
    EXPECT_EQ(str16(result.get()), c.want);
    EXPECT_EQ(measured_texts(m.tcg), c.want_measured);
    const std::vector<std::string> lines = messages();
    if (c.warning)
      EXPECT_TRUE(has(lines, c.warning)) << c.warning;
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("characters is longer than") != std::string::npos; }),
        c.warning ? 1 : 0);
  }
}

TEST_F(cmdline, console_table) {
  for (const auto& row : CONSOLE_ROWS) {
    SCOPED_TRACE(row.name);
    machine m(fw, handles);
    m.serial_console(row.serial_index);
    if (row.virtio)
      m.virtio_console();
    if (row.graphics)
      m.graphics_output();
    char16_t* text = pool_copy(row.base);
    cmdline_append_console(&text);
    pool_ptr<char16_t> result{text};
    ASSERT_NE(result.get(), nullptr);
    EXPECT_EQ(str16(result.get()), str16(row.want));
    EXPECT_TRUE(m.tcg.log.events.empty());
  }
}

TEST_F(cmdline, console_option_messages) {
  struct message_case {
    const char* name;
    const char16_t* base;
    int serial_index;
    bool virtio;
    bool graphics;
    std::vector<std::string> want_present;
    std::vector<std::string> want_absent;
  };
  const message_case cases[] = {
      {"serial and VirtIO without graphics",
       u"quiet",
       1,
       true,
       false,
       {"ConOut is a serial console (port index 1).", "Found exactly one VirtIO console PCI device.",
        "No EFI Graphics Output Protocol found: Not found", "Appending console=uart,io,0x2f8 to kernel command line.",
        "Appending console=hvc0 to kernel command line."},
       {"EFI Graphics Output Protocol found."}},
      {"graphics with a serial console",
       nullptr,
       0,
       false,
       true,
       {"EFI Graphics Output Protocol found.", "Appending console=uart,io,0x3f8 to kernel command line.",
        "Appending console=tty0 to kernel command line."},
       {}},
      {"already a console= option",
       u"console=ttyS0",
       1,
       true,
       true,
       {"Kernel command line already contains console=, not adding one."},
       {"ConOut is a serial console (port index 1).", "Found exactly one VirtIO console PCI device."}},
      {"graphics alone",
       u"quiet",
       -1,
       false,
       true,
       {"No serial or VirtIO console found, not adding console= to kernel command line."},
       {"EFI Graphics Output Protocol found."}},
  };
  max_log_level = LOG_DEBUG;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine m(fw, handles);
    console.calls.clear();
    m.serial_console(c.serial_index);
    if (c.virtio)
      m.virtio_console();
    if (c.graphics)
      m.graphics_output();
    char16_t* text = pool_copy(c.base);
    cmdline_append_console(&text);
    pool_ptr<char16_t> result{text};
    std::vector<std::string> lines = messages();
    for (const auto& message : c.want_present)
      EXPECT_TRUE(has(lines, message)) << message;
    for (const auto& message : c.want_absent)
      EXPECT_FALSE(has(lines, message)) << message;
  }
}

TEST_F(cmdline, graphics_output_presence) {
  machine m(fw, handles);
  EXPECT_FALSE(has_graphics_output());
  m.graphics_output();
  EXPECT_TRUE(has_graphics_output());
}

}  // namespace
