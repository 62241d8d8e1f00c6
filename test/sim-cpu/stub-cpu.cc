// The simulated CPU behind src/boot/cpu.h.

#include "test/sim-cpu/stub-cpu.h"

#include <cstdio>
#include <cstdlib>

namespace {

stub_sim_cpu* active = nullptr;

stub_sim_cpu& cpu() {
  if (!active) {
    std::fprintf(stderr, "CPUID or RDMSR without a simulated CPU (declare a stub_sim_cpu in the test)\n");
    std::abort();
  }
  return *active;
}

uint32_t word_of(std::string_view text, size_t index) {
  uint32_t word = 0;
  for (size_t i = 0; i < 4; i++) {
    size_t at = index * 4 + i;
    uint8_t byte = at < text.size() ? static_cast<uint8_t>(text[at]) : 0;
    word |= static_cast<uint32_t>(byte) << (8 * i);
  }
  return word;
}

}  // namespace

stub_sim_cpu::stub_sim_cpu() : previous(active) {
  active = this;
}

stub_sim_cpu::~stub_sim_cpu() {
  active = previous;
}

uint64_t stub_sim_cpu::reads_of_leaf(uint32_t leaf) const {
  uint64_t n = 0;
  for (const auto& [key, count] : cpuid_reads)
    if (key.first == leaf)
      n += count;
  return n;
}

cpuid_regs vendor_regs(uint32_t eax, std::string_view text, vendor_order order) {
  uint32_t a = word_of(text, 0), b = word_of(text, 1), c = word_of(text, 2);
  if (order == vendor_order::ebx_edx_ecx)
    return {eax, a, c, b};
  return {eax, a, b, c};
}

void cpu_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs* out_regs) {
  stub_sim_cpu& c = cpu();
  c.cpuid_reads[{leaf, subleaf}]++;
  auto it = c.leaves.find({leaf, subleaf});
  *out_regs = it == c.leaves.end() ? cpuid_regs{} : it->second;
}

uint64_t cpu_read_msr(uint32_t msr) {
  stub_sim_cpu& c = cpu();
  c.msr_reads[msr]++;
  auto it = c.msrs.find(msr);
  if (it == c.msrs.end()) {
    c.msr_faults++;
    return 0;
  }
  return it->second;
}

void sim_cpu_sev_snp_guest(stub_sim_cpu& cpu) {
  cpu.set_leaf(0, vendor_regs(0x10, "AuthenticAMD", vendor_order::ebx_edx_ecx));
  cpu.set_leaf(1, {0, 0, 1u << 31, 0});
  cpu.set_leaf(0x80000000, {0x80000021, 0, 0, 0});
  cpu.set_leaf(0x8000001f, {1u << 1, 0, 0, 0});
  cpu.msrs[0xc0010131] = 0x7;
}

void sim_cpu_tdx_guest(stub_sim_cpu& cpu) {
  cpu.set_leaf(0, vendor_regs(0x21, "GenuineIntel", vendor_order::ebx_edx_ecx));
  cpu.set_leaf(1, {0, 0, 1u << 31, 0});
  cpu.set_leaf(0x21, vendor_regs(0, "IntelTDX    ", vendor_order::ebx_edx_ecx));
}
