// The stub's privileged instructions themselves (linked only into the firmware image).

#include "src/boot/cpu.h"

void cpu_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs* out_regs) {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  // volatile: a hypervisor may answer differently from one call to the next.
  asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(leaf), "c"(subleaf));
  *out_regs = {eax, ebx, ecx, edx};
}

uint64_t cpu_read_msr(uint32_t msr) {
  uint32_t low = 0, high = 0;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  return static_cast<uint64_t>(high) << 32 | low;
}
