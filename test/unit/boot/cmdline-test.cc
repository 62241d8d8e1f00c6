#include "src/boot/cmdline.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <fstream>
#include <map>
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

// The rule rows live in test/data/cmdline-rules.tsv, which the end-to-end tests' Python model of
// these rules reads too: both are checked against the same rows. The file's own head describes
// its format; each table's column line must be the one its row type below expects.

// A field unescaped to its bytes; std::nullopt for "-", no value.
using rule_field = std::optional<std::string>;

struct rule_table {
  std::string columns;
  std::vector<std::vector<rule_field>> rows;
};

// Faults in the file, each with its line; every table test checks there are none.
std::vector<std::string> rule_file_faults;

rule_field unescape_field(std::string_view field, std::string* fault) {
  if (field == "-")
    return std::nullopt;
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    std::string_view rest = field.substr(i + 1);
    if (rest.starts_with('t') || rest.starts_with('n') || rest.starts_with('\\')) {
      out.push_back(rest[0] == 't' ? '\t' : rest[0] == 'n' ? '\n' : '\\');
      i += 1;
    } else if (rest.size() >= 3 && rest[0] == 'x' && std::isxdigit(static_cast<unsigned char>(rest[1])) &&
               std::isxdigit(static_cast<unsigned char>(rest[2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(rest.substr(1, 2)), nullptr, 16)));
      i += 3;
    } else {
      *fault = "unknown escape in " + std::string(field);
      return std::nullopt;
    }
  }
  return out;
}

std::map<std::string, rule_table> read_rule_file(const char* path) {
  std::map<std::string, rule_table> tables;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    rule_file_faults.push_back(std::string("cannot read ") + path);
    return tables;
  }
  rule_table* table = nullptr;
  std::string line;
  for (int number = 1; std::getline(in, line); number++) {
    std::string fault;
    if (line.empty() || line[0] == '#')
      continue;
    if (line.front() == '[' && line.back() == ']') {
      table = &tables[line.substr(1, line.size() - 2)];
    } else if (!table) {
      fault = "a row before any table";
    } else if (table->columns.empty()) {
      table->columns = line;
    } else {
      std::vector<rule_field> fields;
      for (size_t start = 0;;) {
        size_t tab = std::min(line.find('\t', start), line.size());
        fields.push_back(unescape_field(std::string_view(line).substr(start, tab - start), &fault));
        if (tab == line.size())
          break;
        start = tab + 1;
      }
      table->rows.push_back(std::move(fields));
    }
    if (!fault.empty())
      rule_file_faults.push_back(std::string(path) + ":" + std::to_string(number) + ": " + fault);
  }
  return tables;
}

const std::map<std::string, rule_table>& rule_tables() {
  static const std::map<std::string, rule_table> tables = read_rule_file(CMDLINE_RULES_PATH);
  return tables;
}

// The rows of one table, each turned into a Row by make; the table must have exactly the columns
// given, and each row as many fields.
template <typename Row, typename Make>
std::vector<Row> rule_rows(const std::string& name, std::string_view columns, Make make) {
  std::vector<Row> out;
  auto it = rule_tables().find(name);
  EXPECT_EQ(rule_file_faults, std::vector<std::string>{});
  if (it == rule_tables().end()) {
    ADD_FAILURE() << "no table [" << name << "] in " << CMDLINE_RULES_PATH;
    return out;
  }
  EXPECT_EQ(it->second.columns, columns) << "the columns of [" << name << "]";
  size_t width = static_cast<size_t>(std::count(columns.begin(), columns.end(), '\t')) + 1;
  for (const auto& fields : it->second.rows) {
    if (fields.size() != width) {
      ADD_FAILURE() << "[" << name << "]: a row of " << fields.size() << " fields, want " << width;
      continue;
    }
    out.push_back(make(fields));
  }
  EXPECT_FALSE(out.empty()) << "no rows in [" << name << "]";
  return out;
}

bool bool_field(const rule_field& f) {
  EXPECT_TRUE(f == "true" || f == "false") << f.value_or("-");
  return f == "true";
}

int int_field(const rule_field& f) {
  return f ? std::stoi(*f) : (ADD_FAILURE() << "a number with no value", 0);
}

// A text column: UTF-8 in the file, UTF-16 here (the rows hold no code points above U+FFFF).
std::optional<std::u16string> text_field(const rule_field& f) {
  if (!f)
    return std::nullopt;
  std::u16string out;
  const std::string& s = *f;
  for (size_t i = 0; i < s.size();) {
    auto byte = [&](size_t at) { return at < s.size() ? static_cast<uint8_t>(s[at]) : uint8_t{0}; };
    uint8_t lead = byte(i);
    if (lead < 0x80) {
      out.push_back(lead);
      i += 1;
    } else if ((lead & 0xe0) == 0xc0 && (byte(i + 1) & 0xc0) == 0x80) {
      out.push_back(static_cast<char16_t>((lead & 0x1f) << 6 | (byte(i + 1) & 0x3f)));
      i += 2;
    } else if ((lead & 0xf0) == 0xe0 && (byte(i + 1) & 0xc0) == 0x80 && (byte(i + 2) & 0xc0) == 0x80) {
      out.push_back(static_cast<char16_t>((lead & 0x0f) << 12 | (byte(i + 1) & 0x3f) << 6 | (byte(i + 2) & 0x3f)));
      i += 3;
    } else {
      ADD_FAILURE() << "a text that is not UTF-8 below U+10000: " << s;
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::u16string> text_fields(std::initializer_list<rule_field> fields) {
  std::vector<std::u16string> out;
  for (const auto& f : fields)
    if (auto t = text_field(f))
      out.push_back(*t);
  return out;
}

const char* c_str(const std::optional<std::string>& s) {
  return s ? s->c_str() : nullptr;
}

const char16_t* c_str(const std::optional<std::u16string>& s) {
  return s ? s->c_str() : nullptr;
}

struct rules_row {
  std::string name;
  bool secure_boot;
  bool confidential_vm;
  std::optional<std::string> embedded;        // the ".cmdline" section; none: no such section
  std::optional<std::u16string> passed;       // what argument parsing left; none: nothing passed
  std::optional<std::string> smbios_extra;    // the extra-line OEM string's value; none: no such string
  std::optional<std::u16string> want;         // none: no command line at all
  std::vector<std::u16string> want_measured;  // PCR 12 load-options events, in order
};

std::vector<rules_row> rules_rows() {
  return rule_rows<rules_row>(
      "rules",
      "name:text\tsecure_boot:bool\tconfidential_vm:bool\tembedded:bytes\tpassed:text\tsmbios_extra:bytes\t"
      "want:text\twant_measured_1:text\twant_measured_2:text",
      [](const std::vector<rule_field>& f) {
        return rules_row{.name = f[0].value_or("-"),
                         .secure_boot = bool_field(f[1]),
                         .confidential_vm = bool_field(f[2]),
                         .embedded = f[3],
                         .passed = text_field(f[4]),
                         .smbios_extra = f[5],
                         .want = text_field(f[6]),
                         .want_measured = text_fields({f[7], f[8]})};
      });
}

struct console_row {
  std::string name;
  std::optional<std::u16string> base;  // the command line before the console options; none: none
  int serial_index;                    // ConOut's UART index; -1: ConOut is no serial port
  bool virtio;                         // one VirtIO console PCI device
  bool graphics;                       // a graphics output protocol
  std::optional<std::u16string> want;
};

std::vector<console_row> console_rows() {
  return rule_rows<console_row>("consoles",
                                "name:text\tbase:text\tserial_index:int\tvirtio:bool\tgraphics:bool\twant:text",
                                [](const std::vector<rule_field>& f) {
                                  return console_row{.name = f[0].value_or("-"),
                                                     .base = text_field(f[1]),
                                                     .serial_index = int_field(f[2]),
                                                     .virtio = bool_field(f[3]),
                                                     .graphics = bool_field(f[4]),
                                                     .want = text_field(f[5])};
                                });
}

struct extras_row {
  std::string name;
  std::optional<std::u16string> base;
  std::optional<std::u16string> addons;     // the addons' joined text; none: none
  std::optional<std::string> smbios_extra;  // none: no such OEM string
  std::optional<std::u16string> want;
  std::vector<std::u16string> want_measured;
};

std::vector<extras_row> extras_rows() {
  return rule_rows<extras_row>(
      "extras",
      "name:text\tbase:text\taddons:text\tsmbios_extra:bytes\twant:text\twant_measured_1:text\twant_measured_2:text",
      [](const std::vector<rule_field>& f) {
        return extras_row{.name = f[0].value_or("-"),
                          .base = text_field(f[1]),
                          .addons = text_field(f[2]),
                          .smbios_extra = f[3],
                          .want = text_field(f[4]),
                          .want_measured = text_fields({f[5], f[6]})};
      });
}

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
  for (const auto& row : rules_rows()) {
    SCOPED_TRACE(row.name);
    machine m(fw, handles);
    m.secure_boot(row.secure_boot);
    m.confidential_vm(row.confidential_vm);
    m.smbios_extra(c_str(row.smbios_extra));
    image_with_cmdline image(c_str(row.embedded));

    pool_ptr<char16_t> text{pool_copy(c_str(row.passed))};
    int parameters_measured = -1;
    settle_command_line(&image.loaded_image, image.sections, &text, &parameters_measured);
    // Secure Boot is asked only about a passed line, the CPU only when Secure Boot is on and the
    // image has no line of its own.
    bool passed = row.passed && !row.passed->empty();
    EXPECT_EQ(m.vars.get_calls > 0, passed);
    EXPECT_EQ(m.cpu.reads_of_leaf(0) > 0, passed && row.secure_boot && !row.embedded);

    cmdline_append_extras(nullptr, &text, &parameters_measured);
    if (row.want) {
      ASSERT_NE(text.get(), nullptr);
      EXPECT_EQ(str16(text.get()), *row.want);
    } else {
      EXPECT_EQ(text.get(), nullptr);
    }
    EXPECT_EQ(measured_texts(m.tcg), row.want_measured);
    EXPECT_EQ(parameters_measured, row.want_measured.empty() ? -1 : 1);
  }
}

TEST_F(cmdline, a_passed_line_that_is_used_keeps_its_allocation) {
  machine m(fw, handles);
  m.secure_boot(false);
  image_with_cmdline image("quiet");
  pool_ptr<char16_t> text{pool_copy(u"single")};
  const char16_t* passed = text.get();
  int parameters_measured = -1;
  settle_command_line(&image.loaded_image, image.sections, &text, &parameters_measured);
  EXPECT_EQ(text.get(), passed);
  EXPECT_EQ(str16(text.get()), u"single");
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
    pool_ptr<char16_t> text;
    int parameters_measured = -1;
    settle_command_line(&image.loaded_image, image.sections, &text, &parameters_measured);
    ASSERT_NE(text.get(), nullptr);
    EXPECT_EQ(str16(text.get()), c.want);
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
    pool_ptr<char16_t> text{pool_copy(u"x")};
    int parameters_measured = c.flag_before;
    settle_command_line(&image.loaded_image, image.sections, &text, &parameters_measured);
    cmdline_append_extras(u"a", &text, &parameters_measured);
    // Every piece is used, measured or not.
    EXPECT_EQ(str16(text.get()), u"x a b");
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
    pool_ptr<char16_t> text{pool_copy(u"x")};
    int parameters_measured = -1;
    cmdline_append_extras(nullptr, &text, &parameters_measured);
    // The first string with the whole prefix counts, and only that one.
    EXPECT_EQ(str16(text.get()), u"x b=2");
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
    pool_ptr<char16_t> text{pool_copy(u"x")};
    int parameters_measured = -1;
    cmdline_append_extras(u"a", &text, &parameters_measured);
    EXPECT_EQ(str16(text.get()), u"x a");
    EXPECT_EQ(measured_texts(m.tcg), std::vector<std::u16string>{u"a"});
  }
}

TEST_F(cmdline, extras_table) {
  for (const auto& row : extras_rows()) {
    SCOPED_TRACE(row.name);
    machine m(fw, handles);
    m.smbios_extra(c_str(row.smbios_extra));
    pool_ptr<char16_t> text{pool_copy(c_str(row.base))};
    int parameters_measured = -1;
    cmdline_append_extras(c_str(row.addons), &text, &parameters_measured);
    ASSERT_NE(text.get(), nullptr);
    EXPECT_EQ(str16(text.get()), str16(c_str(row.want)));
    EXPECT_EQ(measured_texts(m.tcg), row.want_measured);
    EXPECT_EQ(parameters_measured, row.want_measured.empty() ? -1 : 1);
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
    pool_ptr<char16_t> text{pool_copy(c.passed.c_str())};
    int parameters_measured = -1;
    settle_command_line(&image.loaded_image, image.sections, &text, &parameters_measured);
    cmdline_append_extras(nullptr, &text, &parameters_measured);
    EXPECT_EQ(str16(text.get()), c.want);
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
  for (const auto& row : console_rows()) {
    SCOPED_TRACE(row.name);
    machine m(fw, handles);
    m.serial_console(row.serial_index);
    if (row.virtio)
      m.virtio_console();
    if (row.graphics)
      m.graphics_output();
    pool_ptr<char16_t> text{pool_copy(c_str(row.base))};
    cmdline_append_console(&text);
    ASSERT_NE(text.get(), nullptr);
    EXPECT_EQ(str16(text.get()), str16(c_str(row.want)));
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
    pool_ptr<char16_t> text{pool_copy(c.base)};
    cmdline_append_console(&text);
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
