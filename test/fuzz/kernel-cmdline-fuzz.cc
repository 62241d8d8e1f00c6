// The kernel image's command-line parsers on arbitrary text: option lookups over a line with
// and without a NUL inside the scan window, the serial console set-up (the UART divisor must
// never be 0), the option splitter on a writable copy, and the number parsers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/decompressor/cmdline.h"
#include "kernel/decompressor/console.h"
#include "kernel/decompressor/decompressor-state.h"
#include "kernel/decompressor/string-lib.h"
#include "platform/boot-params.h"
#include "test/sim-cpu/kernel-cpu.h"

namespace {

const char* const NAMES[] = {"earlyprintk", "console", "mem_encrypt", "nokaslr", "a", ""};

void check_lookups(const char* line) {
  for (const char* name : NAMES) {
    char buffer[32];
    int length = lookup_option_value_in(line, name, buffer, sizeof(buffer));
    if (length < -1 || std::strlen(buffer) >= sizeof(buffer) ||
        (length >= 0 && std::strlen(buffer) != static_cast<size_t>(length < 31 ? length : 31)))
      __builtin_trap();
    int position = lookup_option_flag_in(line, name);
    if (position < 0 || position > static_cast<int>(CMDLINE_SCAN_WINDOW))
      __builtin_trap();
  }
}

// Every divisor programmed into a UART: the two latch writes that follow a DLAB set.
void check_divisors(const sim_cpu& cpu) {
  const auto& w = cpu.writes;
  for (size_t i = 0; i + 2 < w.size(); i++) {
    uint16_t base = static_cast<uint16_t>(w[i].port - UART_LINE_CONTROL);
    bool latch = (w[i].value & UART_LINE_CONTROL_DLAB) && w[i + 1].port == base + UART_DATA &&
                 w[i + 2].port == base + UART_INTERRUPT;
    if (latch && w[i + 1].value == 0 && w[i + 2].value == 0)
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A 16-aligned window with the input at its start and no NUL anywhere: the lookups must stop
  // at the window's end, which is also the end of the allocation. Two instrumented scans of
  // 64 KiB cost far more than the rest of a run, so one input in 16 (by its first byte) takes
  // them, and the filler is written once, with the input's part restored afterwards.
  static char* window = [] {
    char* w = static_cast<char*>(std::aligned_alloc(16, CMDLINE_SCAN_WINDOW));
    std::memset(w, 'a', CMDLINE_SCAN_WINDOW);
    return w;
  }();
  if (size > 0 && (data[0] & 0x0f) == 0) {
    size_t kept = size < CMDLINE_SCAN_WINDOW ? size : CMDLINE_SCAN_WINDOW;
    for (size_t i = 0; i < kept; i++)
      window[i] = static_cast<char>(data[i] | 1);
    char found[8];
    if (lookup_option_value_in(window, "a", found, sizeof(found)) < -1 || lookup_option_flag_in(window, "a") < 0)
      __builtin_trap();
    std::memset(window, 'a', kept);
  }

  std::vector<char> line(data, data + size);
  line.push_back(0);
  check_lookups(line.data());

  sim_cpu cpu;
  cpu.default_value = size > 0 ? data[0] : 0;  // what a probed divisor latch reads back
  boot_param_page page{};
  uintptr_t address = reinterpret_cast<uintptr_t>(line.data());
  page.setup_header.cmdline_address = static_cast<uint32_t>(address);
  page.cmdline_address_high = static_cast<uint32_t>(address >> 32);
  decompressor_state.active_boot_param_page = &page;
  decompressor_state.early_console_state = {};
  setup_serial_console();
  check_divisors(cpu);
  decompressor_state.active_boot_param_page = nullptr;
  decompressor_state.early_console_state = {};

  std::vector<char> writable = line;
  char* end = writable.data() + writable.size() - 1;
  for (char* p = writable.data(); *p;) {
    char* param = nullptr;
    char* value = nullptr;
    char* next = split_next_option(p, &param, &value);
    if (next <= p || next > end || param < writable.data() || param > end || (value && (value < param || value > end)))
      __builtin_trap();
    p = next;
  }

  const char* parse_end = nullptr;
  parse_unsigned(line.data(), &parse_end, 0);
  parse_size(line.data(), &parse_end);
  if (parse_end < line.data() || parse_end > line.data() + size)
    __builtin_trap();
  uint64_t value = 0;
  parse_unsigned_strict(line.data(), 0, &value);
  word_in_comma_list(line.data(), "debug");

  return 0;
}
