#pragma once
// The simulated confidential machine of an SEV guest, beside the simulated CPU: a hypervisor that
// serves the GHCB MSR protocol and GHCB exits and records every request, an RMP with per-page
// validation state, and an SVSM behind its calling area. Each piece takes injected failures. A
// termination request ends the process with SEV_TERMINATED_EXIT after printing
// "terminate set=<s> code=<c> request=0x<MSR value>" to stderr; through the GHCB the MSR value is
// the page's address, followed by " info2=0x<hex> version=<v> usage=<u> valid=<0|1>".

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "kernel/decompressor/cpu-sev.h"
#include "test/sim-cpu/kernel-cpu.h"

constexpr int SEV_TERMINATED_EXIT = 88;

struct sev_request {
  bool through_ghcb;  // a GHCB exit, else an MSR protocol request
  uint64_t msr;       // the GHCB MSR value written before the exit
  // Of a GHCB exit: the fields as the guest left them.
  uint64_t exit_code;
  uint64_t info1;
  uint64_t info2;
  uint16_t version;
  uint32_t usage;
  bool exit_fields_valid;  // all three marked in the valid bitmap
};

struct sev_rmp_page {
  bool shared = false;
  bool validated = true;
};

struct sev_svsm_call_record {
  uint64_t rax;
  uint64_t rcx;
  uint64_t entry;  // the first buffer entry
};

struct sev_machine {
  explicit sev_machine(sim_cpu& cpu);
  sev_machine(const sev_machine&) = delete;
  sev_machine& operator=(const sev_machine&) = delete;
  ~sev_machine();

  sim_cpu& cpu;
  uint64_t ghcb_msr = 0;
  std::vector<sev_request> requests;

  // Hypervisor. Its answers: protocol versions 1..2, SEV-SNP with multiple VMPLs, CPUID by
  // (leaf, register) from the simulated CPU's leaves.
  uint16_t version_min = 1;
  uint16_t version_max = 2;
  uint64_t features = 0x21;
  // A failure injected per request: return a response to use instead of the hypervisor's.
  std::function<std::optional<uint64_t>(uint64_t request)> inject_msr;
  // Answers a GHCB exit (the page is the guest's); by default info1 = 0.
  std::function<void(uint8_t* ghcb)> on_ghcb_exit;

  // RMP, by 4 KiB frame address; a page not listed is private and validated.
  std::map<uint64_t, sev_rmp_page> rmp;
  std::vector<uint64_t> pvalidates;          // addresses in order
  std::vector<uint64_t> page_state_log;      // MSR page-state requests in order
  std::optional<uint32_t> pvalidate_status;  // injected PVALIDATE status
  bool at_vmpl0 = true;                      // RMPADJUST succeeds

  // SVSM.
  uint64_t svsm_calling_area_msr = 0;
  int svsm_busy_answers = 0;         // busy answers before it takes a call
  std::optional<uint64_t> svsm_rax;  // injected result
  bool svsm_leaves_pending = false;
  std::vector<sev_svsm_call_record> svsm_calls;
  std::vector<uint64_t> interrupt_flag_at_svsm_call;

  sev_rmp_page& page(uint64_t address) { return rmp[address & ~uint64_t{0xfff}]; }

 private:
  sev_machine* previous;
};
