#pragma once
// The privileged instructions of an SEV guest, in assembly in the image (sev-instructions.S); host
// tests link the simulated confidential machine (test/sim-cpu/kernel-sev-machine.h) instead.

#include <cstdint>

inline constexpr uint32_t GHCB_MSR = 0xc0010130;
inline constexpr uint32_t SVSM_CALLING_AREA_MSR = 0xc001f000;

uint64_t cpu_read_ghcb_msr();
void cpu_write_ghcb_msr(uint64_t value);
// The address of the SVSM calling area the firmware's SVSM reports (MSR 0xC001F000).
uint64_t cpu_read_svsm_calling_area_msr();
// VMGEXIT: the hypervisor handles the request in the GHCB MSR (or the GHCB it names). Every
// general register but RSP may come back changed; the wrapper keeps the callee-saved ones.
extern "C" void cpu_vmgexit();

// One SVSM call: RAX, RCX, RDX, R8 and R9 loaded from the record, VMGEXIT, and the same five
// stored back.
struct svsm_registers {
  uint64_t rax;
  uint64_t rcx;
  uint64_t rdx;
  uint64_t r8;
  uint64_t r9;
};
extern "C" void cpu_svsm_vmgexit(svsm_registers* inout);

// PVALIDATE of the page at virtual address: the status in EAX (0 success); *no_change is the
// carry flag (the page already had that validation state).
uint32_t cpu_pvalidate(uint64_t address, uint32_t page_size, uint32_t validate, bool* no_change);
// RMPADJUST of the page at virtual address for the target VMPL and permissions in attributes:
// the status in EAX (0 success, which only a guest at VMPL 0 gets).
uint32_t cpu_rmpadjust(uint64_t address, uint32_t page_size, uint64_t attributes);

void cpu_write_cr4(uint64_t value);
// RFLAGS, then cli; cpu_restore_interrupts puts the interrupt flag back as saved.
uint64_t cpu_save_flags_disable_interrupts();
void cpu_restore_interrupts(uint64_t flags);
