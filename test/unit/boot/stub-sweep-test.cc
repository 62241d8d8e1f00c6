// The failure-injection sweep of the main flow: a boot of a rich image (a profile, a passed
// command line with an SMBIOS extra line, credentials and extension archives beside the image
// and on the ESP, an earlier loader's initrd) runs once to learn every firmware call it makes,
// then once per call with exactly that call failing. Each run is a child process, so a halt ends
// only its own run. A run must start the kernel (when it hands over less than the full run, with
// a message saying so) or end with an error status and a message, and leave nothing behind; a
// run that halts must be one of the fatal points listed below.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/efi/initrd-media.h"
#include "platform/efi/protocol/load-file2.h"
#include "platform/efi/protocol/loaded-image.h"
#include "src/boot/cmdline.h"
#include "src/boot/efi-log.h"
#include "src/boot/stub.h"
#include "test/fake-firmware/bind-stub.h"
#include "test/fake-firmware/config-tables.h"
#include "test/fake-firmware/console.h"
#include "test/fake-firmware/file-system.h"
#include "test/fake-firmware/handles.h"
#include "test/fake-firmware/load-file2.h"
#include "test/fake-firmware/memory.h"
#include "test/fake-firmware/rng.h"
#include "test/fake-firmware/stall.h"
#include "test/fake-firmware/tcg2.h"
#include "test/fake-firmware/variables.h"
#include "test/sim-cpu/stub-cpu.h"
#include "test/unit/builders/stub-device-path-builder.h"
#include "test/unit/builders/stub-pe-builder.h"
#include "test/unit/builders/stub-smbios-builder.h"

namespace {

// The fatal points the design accepts: a failed firmware call that halts the stub, by the
// service that failed and the function the assertion message names.
struct fatal_point {
  const char* service;
  const char* site;  // file@function of the assertion
  bool operator<(const fatal_point& o) const {
    return std::string_view(service) != o.service ? std::string_view(service) < o.service
                                                  : std::string_view(site) < o.site;
  }
};

const fatal_point EXPECTED_FATAL_POINTS[] = {
    // Pool allocation never returns null: a refusal ends in the allocator's assertion.
    {"AllocatePool", "src/boot/util.cc@xmalloc"},
    // The kernel's pages on the own loader come from the asserting page allocator; the initrd
    // join, the other page user, leaves archives out instead.
    {"AllocatePages", "src/boot/util.cc@xmalloc_pages"},
};

// Services whose failure leaves its resource with the firmware: the one block or handle it
// would have released stays, which is the firmware's to account for, not a leak of the flow.
struct release_service {
  const char* service;
  size_t pool_blocks;  // what may stay live after the failed call
  bool pages;
  size_t open_files;
};
const release_service RELEASE_SERVICES[] = {
    {"FreePool", 1, false, 0},
    {"FreePages", 0, true, 0},
    {"fs_close", 0, false, 1},
};

struct boot;
boot* current = nullptr;

efi_status EFIAPI kernel_entry(efi_handle image, efi_system_table* system_table);

// The kernel in ".kivar": its entry jumps to kernel_entry.
std::vector<uint8_t> kernel_file() {
  pe_builder_image image;
  pe_builder_section text;
  text.name = ".text";
  text.data = pe_builder_jump_code(reinterpret_cast<const void*>(&kernel_entry));
  text.characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
  image.sections = {text};
  return pe_builder_build(image);
}

pe_builder_image rich_image() {
  pe_builder_image image = pe_builder_default_image();
  std::vector<uint8_t> kernel = kernel_file();
  pe_builder_find_section(&image, ".kivar")->data = kernel;
  image.sections.push_back(pe_builder_text_section(".initrd", "the image's own initrd"));
  image.sections.push_back(pe_builder_text_section(".uname", "6.1.0-corvane"));
  pe_builder_add_profile(&image, "ID=default", {});
  pe_builder_add_profile(&image, "ID=rescue\nTITLE=Rescue", {pe_builder_text_section(".initrd", "rescue initrd")});
  return image;
}

// What one run reports to the sweep.
struct run_report {
  bool started = false;
  efi_status status = EFI_SUCCESS;
  std::string cmdline;  // as the kernel got it (UTF-8), "(none)" without one
  std::string initrd;   // its size and a digest of its bytes, "(none)" without one
  size_t calls = 0;
  size_t kernel_first_call = 0, kernel_last_call = 0;  // the kernel's own calls, numbered from 1
  std::vector<std::string> call_names;
  std::string leaks;
  size_t live_pool = 0;
  bool live_pages = false;
  size_t bad_frees = 0;
  size_t open_files = 0;
};

// The firmware and the image of one boot.
struct boot {
  fake_firmware fw;
  fake_memory memory;
  fake_console console;
  fake_stall stall;
  fake_handles handles;
  fake_variables variables;
  fake_config_tables tables;
  fake_tcg2 tcg2;
  fake_rng rng;
  fake_file_system fs;
  fake_load_file2 previous;
  stub_sim_cpu cpu;
  stub_binding scope{fw};
  int device = 0, previous_handle = 0;
  std::vector<uint8_t> image_path = device_path_builder{}.file(u"\\EFI\\corvane\\uki.efi").end();
  std::vector<uint8_t> image_bytes = pe_builder_build_loaded(rich_image());
  std::u16string options = u"@1 console=ttyS0 rescue";
  efi_loaded_image_protocol loaded_image{};
  run_report report;

  boot() {
    memory.install(fw);
    console.install(fw);
    stall.install(fw);
    handles.install(fw);
    variables.install(fw);
    tables.install(fw);
    tcg2.install(handles);
    rng.install(handles);
    fs.install(handles, &device);
    fs.add_file(u"\\EFI\\corvane\\uki.efi.extra.d\\a.cred", "local credential");
    fs.add_file(u"\\EFI\\corvane\\uki.efi.extra.d\\s.raw", "local system extension");
    fs.add_file(u"\\EFI\\corvane\\uki.efi.extra.d\\c.confext.raw", "local configuration extension");
    fs.add_file(u"\\loader\\credentials\\g.cred", "global credential");
    fs.add_file(u"\\loader\\extensions\\gs.raw", "global system extension");
    fs.add_file(u"\\loader\\extensions\\gc.confext.raw", "global configuration extension");
    previous.contents = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    previous.install(handles, &previous_handle, fake_initrd_media_path());
    std::string extra = std::string(SMBIOS_KERNEL_CMDLINE_EXTRA_PREFIX) + "loglevel=6";
    install_smbios(tables, smbios_builder{}.oem_strings({extra}).end_of_table().bytes, smbios_entry::bits64);
    loaded_image.ImageBase = image_bytes.data();
    loaded_image.ImageSize = image_bytes.size();
    loaded_image.LoadOptions = options.data();
    loaded_image.LoadOptionsSize = static_cast<uint32_t>((options.size() + 1) * sizeof(char16_t));
    loaded_image.DeviceHandle = &device;
    loaded_image.FilePath = const_cast<efi_device_path_protocol*>(as_device_path(image_path));
    handles.add(&loaded_image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
    max_log_level = LOG_INFO;
    log_count = 0;
    assertion_in_progress = false;
    current = this;
  }

  void run() {
    report.status = stub_pe_entry(&loaded_image, &fw.system_table);
    report.calls = fw.call_count();
    for (const char* name : fw.calls())
      report.call_names.emplace_back(name);
    report.leaks = memory.leaks();
    // A block the handle database still hands out as an interface is the firmware's now (an
    // uninstall that failed leaves it there on purpose): only the others count.
    for (const auto& [block, size] : memory.pool) {
      bool installed = false;
      for (const fake_handles::entry& e : handles.entries)
        installed = installed || e.interface == block;
      report.live_pool += installed ? 0 : 1;
    }
    report.live_pages = memory.live_pages() != 0;
    report.bad_frees = memory.bad_frees;
    report.open_files = fs.live_handles();
  }

  // The kernel as a real one asks for its initrd: the LoadFile2 on the vendor media path.
  std::string read_initrd() {
    kivar_initrd_media_path media = KIVAR_INITRD_MEDIA;
    auto* remaining = reinterpret_cast<efi_device_path_protocol*>(&media);
    efi_handle handle = nullptr;
    efi_load_file2_protocol* load_file = nullptr;
    if (BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle) != EFI_SUCCESS ||
        BS->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&load_file)) != EFI_SUCCESS)
      return "(none)";
    size_t size = 0;
    if (load_file->LoadFile(load_file, remaining, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
      return "(none)";
    std::string bytes(size, '\0');
    if (load_file->LoadFile(load_file, remaining, false, &size, bytes.data()) != EFI_SUCCESS)
      return "(unreadable)";
    bytes.resize(size);
    return std::to_string(size) + " bytes, digest " + std::to_string(std::hash<std::string>{}(bytes));
  }

  efi_status enter_kernel() {
    report.started = true;
    report.kernel_first_call = fw.call_count() + 1;
    const auto* line = static_cast<const char16_t*>(loaded_image.LoadOptions);
    report.cmdline = line ? utf16_to_utf8(line) : "(none)";
    report.initrd = read_initrd();
    report.kernel_last_call = fw.call_count();
    // A kernel that returns: the stub takes everything back, so a leak shows after the run.
    return EFI_ABORTED;
  }
};

efi_status EFIAPI kernel_entry(efi_handle, efi_system_table*) {
  return current->enter_kernel();
}

// One line per field, so the child's report survives the process boundary as text.
void write_report(const run_report& r, FILE* out) {
  std::fprintf(out, "started %d\nstatus %" PRIx64 "\ncalls %zu\nkernel %zu %zu\n", r.started ? 1 : 0, r.status, r.calls,
               r.kernel_first_call, r.kernel_last_call);
  std::fprintf(out, "live %zu %d %zu %zu\ncmdline %s\ninitrd %s\nleaks %s\n", r.live_pool, r.live_pages ? 1 : 0,
               r.bad_frees, r.open_files, r.cmdline.c_str(), r.initrd.c_str(), r.leaks.c_str());
  for (const std::string& name : r.call_names)
    std::fprintf(out, "call %s\n", name.c_str());
}

run_report read_report(const std::string& text) {
  run_report r;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
    int started = 0, pages = 0;
    if (key == "started")
      r.started = std::sscanf(value.c_str(), "%d", &started) == 1 && started;
    else if (key == "status")
      std::sscanf(value.c_str(), "%" SCNx64, &r.status);
    else if (key == "calls")
      std::sscanf(value.c_str(), "%zu", &r.calls);
    else if (key == "kernel")
      std::sscanf(value.c_str(), "%zu %zu", &r.kernel_first_call, &r.kernel_last_call);
    else if (key == "live" &&
             std::sscanf(value.c_str(), "%zu %d %zu %zu", &r.live_pool, &pages, &r.bad_frees, &r.open_files) == 4)
      r.live_pages = pages != 0;
    else if (key == "cmdline")
      r.cmdline = value;
    else if (key == "initrd")
      r.initrd = value;
    else if (key == "leaks")
      r.leaks = value;
    else if (key == "call")
      r.call_names.push_back(value);
  }
  return r;
}

std::string read_all(FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
    text.append(buffer, n);
  return text;
}

// How a run in its child ended: its exit code, what it printed (the console is mirrored to
// stderr) and, when the flow came back, its report.
struct run_result {
  int exit_code = -1;  // -1: ended by a signal
  std::string output;
  std::optional<run_report> report;
};

run_result run_child(size_t fail_at, efi_status fail_status) {
  FILE* output = std::tmpfile();
  FILE* report = std::tmpfile();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(output), STDERR_FILENO);
    boot b;
    b.fw.fail_call(fail_at, fail_status);
    b.run();
    write_report(b.report, report);
    std::fflush(nullptr);
    // Before the pieces go: what they would report is the parent's to judge, from the report.
    _exit(0);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run_result r;
  r.exit_code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.output = read_all(output);
  if (r.exit_code == 0)
    r.report = read_report(read_all(report));
  std::fclose(output);
  std::fclose(report);
  return r;
}

// The stub's log lines ("src/boot/<file>:<line>@<function>: <text>").
std::set<std::string> log_lines(const std::string& output) {
  static const std::regex line(R"(src/boot/[\w.-]+:\d+@\w+: [^\r\n]*)");
  std::set<std::string> out;
  for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
    out.insert(it->str());
  return out;
}

std::set<std::string> new_lines(const std::set<std::string>& lines, const std::set<std::string>& before) {
  std::set<std::string> out;
  for (const std::string& l : lines)
    if (!before.count(l))
      out.insert(l);
  return out;
}

efi_status injected_status(std::string_view service) {
  return service == "AllocatePool" || service == "AllocatePages" ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR;
}

// How "%m" shows the injected statuses.
const char* status_text(efi_status s) {
  return s == EFI_OUT_OF_RESOURCES ? "Out of resources" : "Device error";
}

TEST(stub_sweep, every_failed_firmware_call_boots_or_ends_with_a_message_and_halts_only_where_listed) {
  const run_result first = run_child(0, EFI_SUCCESS);
  ASSERT_EQ(first.exit_code, 0) << first.output;
  const run_report& full = *first.report;
  ASSERT_TRUE(full.started) << first.output;
  // The full run hands over everything: the passed line with the extra line, and every part.
  EXPECT_EQ(full.cmdline, "console=ttyS0 rescue loglevel=6");
  EXPECT_NE(full.initrd, "(none)");
  EXPECT_EQ(full.leaks, "");
  EXPECT_EQ(full.open_files, 0u);
  ASSERT_EQ(full.call_names.size(), full.calls);
  const std::set<std::string> full_lines = log_lines(first.output);

  static const std::regex assertion(R"(Assertion '.*' failed at (src/boot/[\w.-]+):\d+@(\w+), halting\.)");
  std::set<fatal_point> expected(std::begin(EXPECTED_FATAL_POINTS), std::end(EXPECTED_FATAL_POINTS));
  std::map<std::string, size_t> fatal_seen;  // "service at site": runs
  size_t runs = 0, started = 0, ended = 0;
  for (size_t k = 1; k <= full.calls; k++) {
    if (k >= full.kernel_first_call && k <= full.kernel_last_call)
      continue;  // the kernel's own calls, not the stub's
    const std::string& service = full.call_names[k - 1];
    SCOPED_TRACE("call " + std::to_string(k) + ": " + service);
    const run_result r = run_child(k, injected_status(service));
    runs++;
    if (r.exit_code == FAKE_HALT_EXIT) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.output, m, assertion)) << "a halt without an assertion\n" << r.output;
      const std::string site = m[1].str() + "@" + m[2].str();
      fatal_seen[service + " at " + site]++;
      EXPECT_TRUE(expected.count({service.c_str(), site.c_str()}))
          << "a fatal point no design rule asks for: " << service << " at " << site << "\n"
          << r.output;
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const run_report& got = *r.report;
    const std::set<std::string> added = new_lines(log_lines(r.output), full_lines);
    if (got.started) {
      started++;
      // Less handed over than in the full run: an optional input was left out, with its message.
      if (got.cmdline != full.cmdline || got.initrd != full.initrd)
        EXPECT_FALSE(added.empty()) << "handed over " << got.cmdline << " / " << got.initrd << " without a message\n"
                                    << r.output;
    } else {
      ended++;
      EXPECT_TRUE(efi_status_is_error(got.status)) << "not started, yet status 0x" << std::hex << got.status;
      // The flow's message names the failure that ended it.
      const std::string named = ": " + std::string(status_text(injected_status(service)));
      bool names_it = false;
      for (const std::string& l : added)
        names_it = names_it || l.ends_with(named);
      EXPECT_TRUE(names_it) << "not started, and no message naming the failure\n" << r.output;
    }
    // Nothing left behind, but what a failed release leaves with the firmware.
    release_service allowed{"", 0, false, 0};
    for (const release_service& s : RELEASE_SERVICES)
      if (service == s.service)
        allowed = s;
    EXPECT_EQ(got.bad_frees, 0u);
    EXPECT_LE(got.live_pool, allowed.pool_blocks) << got.leaks << "\n" << r.output;
    if (!allowed.pages)
      EXPECT_FALSE(got.live_pages) << got.leaks;
    EXPECT_LE(got.open_files, allowed.open_files);
  }
  // Every listed fatal point is one the sweep reaches: the table lists no more than the design.
  for (const fatal_point& p : EXPECTED_FATAL_POINTS)
    EXPECT_TRUE(fatal_seen.count(std::string(p.service) + " at " + p.site)) << p.service << " at " << p.site;
  size_t fatal_runs = 0;
  for (const auto& [point, n] : fatal_seen)
    fatal_runs += n;
  std::printf(
      "stub sweep: %zu calls in the full run, %zu runs: %zu started the kernel, %zu ended with an error, "
      "%zu halted at %zu fatal point(s)\n",
      full.calls, runs, started, ended, fatal_runs, fatal_seen.size());
  for (const auto& [point, n] : fatal_seen)
    std::printf("  fatal: %s (%zu runs)\n", point.c_str(), n);
}

}  // namespace
