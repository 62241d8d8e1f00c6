// The failure-injection sweep of the EFI side's main sequence: each boot below (the PE road with
// an initrd from a LoadFile2 or from an "initrd=" file, the handover road; a TPM, an RNG, the
// memory-attribute protocol, Secure Boot on) runs once to learn every firmware call it makes, then once per call with
// exactly that call failing, each run a child process. A run must enter the kernel proper (when it hands over less than
// the full run, with a message saying so) or leave the image with an error status after a message, but where the
// sequence leaves silently by design; a halt must be one of the fatal points listed below. Leaving the image gives its
// allocations back to the firmware by design, so what is checked of memory is that nothing is freed that was not live.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/efi/stub-entry.h"
#include "platform/efi/runtime-services.h"
#include "test/fake-firmware/file-system.h"
#include "test/fake-firmware/load-file2.h"
#include "test/fake-firmware/memory-attribute.h"
#include "test/fake-firmware/rng.h"
#include "test/fake-firmware/tcg2.h"
#include "test/fake-firmware/variables.h"
#include "test/unit/kernel/efi-boot-env.h"

namespace {

constexpr uint64_t ARENA_SIZE = 64 * MIB;

// A failure point of the sequence without a message of its own: the n-th call of a service.
struct silent_point {
  const char* service;
  size_t occurrence;
  bool operator<(const silent_point& o) const {
    return std::string_view(service) != o.service ? std::string_view(service) < o.service : occurrence < o.occurrence;
  }
};

// Halts the design asks for; a halt prints nothing, since the firmware may no longer be called.
const silent_point EXPECTED_FATAL_POINTS[] = {
    // An exit refused for another reason than a stale map key is final, and from the first
    // ExitBootServices call on neither the console nor Exit may be used: the processor halts.
    {"ExitBootServices", 1},
};

// Failures that leave the image with their status and nothing printed, as the sequence's first
// steps do.
const silent_point EXPECTED_SILENT_EXITS[] = {
    // The boot page of the PE road: its allocation's status, nothing printed.
    {"AllocatePages", 1},
    // The command line from the load options: no line, OUT_OF_RESOURCES, nothing printed.
    {"AllocatePool", 2},
};

// The final message of every failure after the first steps, and the messages of the first
// steps, which leave without it.
const std::string FINAL_MESSAGE = "EFI stub: ERROR: efi_stub_entry() failed!";
const std::string EARLY_EXIT_MESSAGES[] = {
    "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL",
};

struct boot_case {
  const char* name;
  std::u16string options;
  bool initrd_from_load_file2;  // otherwise from the "initrd=" file on the image's volume
  bool handover;                // the handover road: a page the loader built, its line in it
};

const boot_case BOOTS[] = {
    {"an initrd from a LoadFile2", u"console=ttyS0", true, false},
    {"an initrd from a file", u"console=ttyS0 initrd=\\boot\\initrd.img", false, false},
    {"the handover road, an initrd from a LoadFile2", u"", true, true},
};

class stub_entry_sweep : public efi_boot_test {
 protected:
  fake_variables variables{firmware};
  efi_loaded_image_protocol image_protocol{};
  std::vector<uint8_t> options;
  efi_handle image = nullptr;

  stub_entry_sweep() {
    console.mirror_to_stderr = true;
    // Only memory the host backs: an initrd file is read into what the map offers.
    memory.add_region(EfiReservedMemoryType, 0x9f000, 0x61);
    memory.add_backed_conventional(ARENA_SIZE);
    image = handles.add(EFI_LOADED_IMAGE_PROTOCOL_GUID, &image_protocol);
    variables.put(EFI_GLOBAL_VARIABLE, u"SecureBoot", {1},
                  EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    cpu.on_enter_kernel = [this](uint64_t, uint64_t boot_params) { report_entry(boot_params); };
  }

  void report_entry(uint64_t boot_params) {
    const auto* page = reinterpret_cast<const boot_param_page*>(boot_params);
    const kernel_setup_header& h = page->setup_header;
    uint64_t cmdline = (uint64_t{page->cmdline_address_high} << 32) | h.cmdline_address;
    uint64_t initrd_size = (uint64_t{page->initrd_size_high} << 32) | h.initrd_size;
    std::fprintf(stderr, "handed over: cmdline=\"%s\" initrd=%" PRIu64 " secure_boot=%u\n",
                 cmdline ? reinterpret_cast<const char*>(cmdline) : "(none)", initrd_size, page->secure_boot_state);
    for (const char* name : firmware.calls())
      std::fprintf(stderr, "call %s\n", name);
  }

  // The rest of the boot's firmware, then the sequence, which never returns.
  [[noreturn]] void boot(const boot_case& c, size_t fail_at, efi_status fail_status) {
    options = utf16_bytes(c.options);
    image_protocol.LoadOptions = options.data();
    image_protocol.LoadOptionsSize = static_cast<uint32_t>(options.size());
    const std::vector<uint8_t> initrd(3000, 0x5a);
    fake_load_file2 load_file2;
    fake_file_system volume;
    volume.install(firmware);
    if (c.initrd_from_load_file2) {
      load_file2.contents = initrd;
      load_file2.install(firmware);
    } else {
      volume.add_file(u"boot\\initrd.img", initrd);
    }
    image_protocol.DeviceHandle = volume.handle;
    fake_rng rng(handles);
    fake_tcg2 tcg2;
    tcg2.install(firmware);
    fake_memory_attribute attributes;
    attributes.install(firmware);
    firmware.fail_call(fail_at, fail_status);
    static boot_param_page page{};
    static char line[] = "console=ttyS0";
    page.setup_header.loader_type = LOADER_TYPE_BOOT_STUB;
    page.setup_header.initrd_address_limit = 0x7fffffff;
    page.setup_header.cmdline_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line));
    page.cmdline_address_high = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line) >> 32);
    efi_stub_entry(image, &firmware.system_table, c.handover ? &page : nullptr);
    std::fprintf(stderr, "efi_stub_entry returned\n");
    std::fflush(stderr);
    _exit(1);
  }
};

// How a run in its child ended: its exit code and what it printed (the console is mirrored to
// stderr).
struct run_result {
  int exit_code = -1;  // negative: ended by that signal
  std::string output;
};

std::string read_all(FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
    text.append(buffer, n);
  return text;
}

template <typename F>
run_result run_child(F&& body) {
  FILE* output = std::tmpfile();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(output), STDERR_FILENO);
    body();
    _exit(1);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run_result r;
  r.exit_code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  r.output = read_all(output);
  std::fclose(output);
  return r;
}

// The lines the EFI side printed, in order.
std::vector<std::string> log_lines(const std::string& output) {
  static const std::regex line(R"(EFI stub: [^\r\n]*)");
  std::vector<std::string> out;
  for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
    out.push_back(it->str());
  return out;
}

std::string first_match(const std::string& text, const std::regex& re) {
  std::smatch m;
  return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

efi_status injected_status(std::string_view service) {
  return service == "AllocatePool" || service == "AllocatePages" ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR;
}

TEST_F(stub_entry_sweep, every_failed_firmware_call_enters_the_kernel_or_leaves_as_the_sequence_says) {
  static const std::regex entered(R"(handed over: ([^\n]*)\n)");
  static const std::regex call(R"(call (\w+)\n)");
  static const std::regex exit_status(R"(Exit: status=0x([0-9a-f]+)\n)");
  const std::set<silent_point> fatal_expected(std::begin(EXPECTED_FATAL_POINTS), std::end(EXPECTED_FATAL_POINTS));
  const std::set<silent_point> silent_expected(std::begin(EXPECTED_SILENT_EXITS), std::end(EXPECTED_SILENT_EXITS));
  std::set<silent_point> fatal_seen, silent_seen;
  size_t runs = 0, started = 0, ended = 0, halted = 0;
  for (const boot_case& c : BOOTS) {
    SCOPED_TRACE(c.name);
    const run_result first = run_child([&] { boot(c, 0, EFI_SUCCESS); });
    ASSERT_EQ(first.exit_code, SIM_KERNEL_ENTERED_EXIT) << first.output;
    const std::string full = first_match(first.output, entered);
    EXPECT_NE(full.find("initrd=3000 "), std::string::npos) << full;
    std::vector<std::string> calls;
    for (std::sregex_iterator it(first.output.begin(), first.output.end(), call), end; it != end; ++it)
      calls.push_back((*it)[1].str());
    ASSERT_FALSE(calls.empty());
    const std::vector<std::string> full_lines = log_lines(first.output);

    std::map<std::string, size_t> occurrences;
    for (size_t k = 1; k <= calls.size(); k++) {
      const std::string& service = calls[k - 1];
      const silent_point point{service.c_str(), ++occurrences[service]};
      SCOPED_TRACE("call " + std::to_string(k) + ": " + service + " #" + std::to_string(point.occurrence));
      const run_result r = run_child([&] { boot(c, k, injected_status(service)); });
      runs++;
      // Nothing freed that was not live.
      EXPECT_EQ(r.output.find("which is no live"), std::string::npos) << r.output;
      const std::vector<std::string> lines = log_lines(r.output);
      std::set<std::string> added;
      for (const std::string& l : lines)
        if (std::find(full_lines.begin(), full_lines.end(), l) == full_lines.end())
          added.insert(l);
      if (r.exit_code == SIM_KERNEL_ENTERED_EXIT) {
        started++;
        const std::string got = first_match(r.output, entered);
        if (got != full)
          EXPECT_FALSE(added.empty()) << "handed over " << got << " without a message\n" << r.output;
      } else if (r.exit_code == FAKE_IMAGE_EXIT) {
        ended++;
        const efi_status status = std::stoull(first_match(r.output, exit_status), nullptr, 16);
        EXPECT_TRUE(efi_status_is_error(status)) << r.output;
        // After the first steps every failure ends with the sequence's final message.
        const std::string last = lines.empty() ? std::string() : lines.back();
        if (!added.empty() && last != FINAL_MESSAGE)
          EXPECT_TRUE(std::find(std::begin(EARLY_EXIT_MESSAGES), std::end(EARLY_EXIT_MESSAGES), last) !=
                      std::end(EARLY_EXIT_MESSAGES))
              << "left the image without the final message\n"
              << r.output;
        if (added.empty()) {
          EXPECT_TRUE(silent_expected.count(point)) << "left the image without a message\n" << r.output;
          if (silent_expected.count(point))
            silent_seen.insert(*silent_expected.find(point));
        }
      } else if (r.exit_code == SIM_HALT_EXIT) {
        halted++;
        EXPECT_TRUE(fatal_expected.count(point)) << "a halt no design rule asks for\n" << r.output;
        if (fatal_expected.count(point))
          fatal_seen.insert(*fatal_expected.find(point));
      } else {
        ADD_FAILURE() << "ended with exit code " << r.exit_code << "\n" << r.output;
      }
    }
  }
  // Every listed point is one the sweep reaches: the tables list no more than the design.
  EXPECT_EQ(fatal_seen.size(), fatal_expected.size());
  EXPECT_EQ(silent_seen.size(), silent_expected.size());
  std::printf(
      "kernel EFI sweep: %zu runs: %zu entered the kernel proper, %zu left the image, %zu halted at %zu "
      "fatal point(s)\n",
      runs, started, ended, halted, fatal_seen.size());
}

}  // namespace
