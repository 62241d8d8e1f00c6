#pragma once
// The stub's privileged instructions. The firmware image links the inline-assembly file; host
// tests link a simulated CPU whose leaves and MSRs a test fills and whose reads it counts.

#include <cstdint>

struct cpuid_regs {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
};

// Executes CPUID for (leaf, subleaf) every time it is called; nothing is cached.
void cpu_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs* out_regs);

// RDMSR. Faults on an MSR the CPU lacks: callers check the CPUID bit that promises it first.
uint64_t cpu_read_msr(uint32_t msr);
