#pragma once
// A simulated CPU for the kernel image's host tests: a test fills what each port reads and
// inspects the writes in order. A halt ends the process with SIM_HALT_EXIT, so fork-based death
// tests catch it; bytes written to mirror_port also go to stderr for the death test to match.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "kernel/decompressor/cpu.h"

constexpr int SIM_HALT_EXIT = 87;
// The jump into the kernel proper ends the process with this code after printing
// "kernel entered: entry=0x... boot_params=0x... interrupts=off|on" to stderr.
constexpr int SIM_KERNEL_ENTERED_EXIT = 86;

struct port_write {
  uint16_t port;
  uint16_t value;
  int width;  // 1 or 2 bytes

  bool operator==(const port_write&) const = default;
};
void PrintTo(const port_write& w, std::ostream* os);

struct sim_cpu {
  // A port reads the front of its queue while it has one, then its value, then default_value
  // (0xff: no device).
  std::map<uint16_t, std::deque<uint8_t>> port_read_queue;
  std::map<uint16_t, uint8_t> port_value;
  uint8_t default_value = 0xff;
  std::map<uint16_t, uint64_t> port_reads;  // reads per port
  std::vector<port_write> writes;
  uint64_t pauses = 0;
  int mirror_port = -1;

  // CPUID answers by (leaf, sub-leaf); a leaf not listed reads as all zeros.
  std::map<std::pair<uint32_t, uint32_t>, cpuid_result> cpuid_leaves;
  // Reading an MSR not listed ends the process, as the #GP would.
  std::map<uint32_t, uint64_t> msrs;
  uint64_t cr4 = 0x20;  // PAE, as in long mode
  // XGETBV answers by register; reading one not listed, or with CR4.OSXSAVE clear, ends the
  // process, as the #GP or #UD would.
  std::map<uint32_t, uint64_t> xcrs;
  uint64_t cr0 = 0x80000011;  // PG, ET, PE
  // What fninit leaves: a present FPU reads status 0 and control 0x37f.
  uint16_t fpu_status = 0;
  uint16_t fpu_control = 0x37f;
  uint64_t fpu_probes = 0;
  // RDRAND delivers the front value while there is one (nullopt: a failed attempt), then fails.
  std::deque<std::optional<uint64_t>> rdrand_results;
  uint64_t rdrand_attempts = 0;
  // Each read returns tsc and then advances it by tsc_step.
  uint64_t tsc = 0;
  uint64_t tsc_step = 0;
  uint64_t tsc_reads = 0;
  uint64_t cr3 = 0;
  std::vector<uint64_t> cr3_writes;
  // Each run of a paging trampoline: where its code and new table were, and what they held
  // (the template's bytes at the code, the table's page) when it ran. The run toggles CR4.LA57
  // and loads CR3 with the table.
  struct trampoline_run {
    uint64_t code;
    uint64_t table;
    std::vector<uint8_t> code_bytes;
    std::vector<uint8_t> table_bytes;
    bool interrupts_enabled;
  };
  std::vector<trampoline_run> trampoline_runs;
  // The bytes of the last table lgdt loaded (limit + 1 of them), and how many loads there were.
  std::vector<uint8_t> gdt;
  int gdt_loads = 0;
  uint64_t cr2 = 0;
  // Each lidt, with how many port writes came before it (to order output against it).
  struct idt_load {
    uint64_t base;
    uint16_t limit;
    size_t writes_before;
  };
  std::vector<idt_load> idt_loads;
  int memory_fences = 0;
  std::vector<uint64_t> flushed_lines;
  bool interrupts_enabled = true;
  // Runs in the process that jumps into the kernel proper, just before it ends (a death test's
  // child: it reports through stderr).
  std::function<void(uint64_t entry, uint64_t boot_params)> on_enter_kernel;

  // Becomes the active CPU; the previous one comes back on destruction.
  sim_cpu();
  sim_cpu(const sim_cpu&) = delete;
  sim_cpu& operator=(const sim_cpu&) = delete;
  ~sim_cpu();

  // The writes to one port, in order.
  std::vector<uint16_t> written_to(uint16_t port) const;

 private:
  sim_cpu* previous;
};
