#pragma once
// A simulated CPU behind src/boot/cpu.h for the stub's host tests: a test fills the CPUID leaves
// per (leaf, subleaf) and the MSRs, and counts what the code read. A leaf nobody filled reads as
// zeros; an MSR nobody filled reads as 0 and is counted as a fault, since real hardware would
// raise #GP.

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

#include "src/boot/cpu.h"

struct stub_sim_cpu {
  std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> leaves;  // by (leaf, subleaf)
  std::map<uint32_t, uint64_t> msrs;
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> cpuid_reads;
  std::map<uint32_t, uint64_t> msr_reads;
  uint64_t msr_faults = 0;  // reads of MSRs the model does not have

  // Becomes the active CPU; the previous one comes back on destruction.
  stub_sim_cpu();
  stub_sim_cpu(const stub_sim_cpu&) = delete;
  stub_sim_cpu& operator=(const stub_sim_cpu&) = delete;
  ~stub_sim_cpu();

  void set_leaf(uint32_t leaf, cpuid_regs regs, uint32_t subleaf = 0) { leaves[{leaf, subleaf}] = regs; }
  // Reads of `leaf`, whatever the subleaf.
  uint64_t reads_of_leaf(uint32_t leaf) const;

 private:
  stub_sim_cpu* previous;
};

// Which registers carry a 12-byte vendor text, in order: leaves 0 and 0x21 use EBX, EDX, ECX;
// the hypervisor leaf 0x40000000 uses EBX, ECX, EDX.
enum class vendor_order { ebx_edx_ecx, ebx_ecx_edx };

// Registers with eax and the first 12 bytes of `text` (padded with NULs) spread over the three
// others in `order`.
cpuid_regs vendor_regs(uint32_t eax, std::string_view text, vendor_order order);

// Ready-made confidential guests for tests of the code that asks: an AMD guest with SEV-SNP
// active, and an Intel TDX guest. An untouched stub_sim_cpu is a CPU without basic leaves, which
// no check takes for a confidential VM.
void sim_cpu_sev_snp_guest(stub_sim_cpu& cpu);
void sim_cpu_tdx_guest(stub_sim_cpu& cpu);
