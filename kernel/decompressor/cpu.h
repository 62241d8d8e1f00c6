#pragma once
// The kernel image's privileged instructions. The image links the inline-assembly file; host
// tests link a simulated CPU whose ports a test fills and whose writes it inspects.

#include <cstdint>

uint8_t cpu_inb(uint16_t port);
void cpu_outb(uint8_t value, uint16_t port);
void cpu_outw(uint16_t value, uint16_t port);

// The spin-wait hint between polls of a device register.
void cpu_pause();

// One halt instruction: returns when an interrupt or NMI wakes the CPU, so callers that must
// stop for ever loop around it.
void cpu_halt();

struct cpuid_result {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
};
cpuid_result cpu_cpuid(uint32_t leaf, uint32_t subleaf);
uint64_t cpu_read_msr(uint32_t msr);
uint64_t cpu_read_cr4();
// XGETBV of extended control register `index` (0: XCR0); only while CR4.OSXSAVE is set.
uint64_t cpu_xgetbv(uint32_t index);
uint64_t cpu_read_cr0();
void cpu_write_cr0(uint64_t value);

// fninit, then the FPU's status and control words. Both read 0xffff when no FPU answers.
void cpu_fpu_probe(uint16_t* out_status, uint16_t* out_control);
// One RDRAND: true with *out_value when the CPU delivered a value.
bool cpu_rdrand(uint64_t* out_value);
uint64_t cpu_rdtsc();

// cli: nothing may interrupt the hand-over to the kernel proper or a final halt.
void cpu_disable_interrupts();

// Interrupts off, then a jump to entry with boot_params in RSI: the kernel proper's 64-bit entry
// protocol. Never returns.
[[noreturn]] void cpu_enter_kernel(uint64_t entry, uint64_t boot_params);

// The top-level page table in force (CR3) and its replacement.
uint64_t cpu_read_cr3();
void cpu_write_cr3(uint64_t value);

// Calls a copy of paging_trampoline_template at `code` with the new top-level table: it
// returns with CR4.LA57 toggled and CR3 = table.
void cpu_run_paging_trampoline(uint64_t code, uint64_t table);

// lgdt of the table with the limit (its size minus one). The segment registers keep what they
// hold until something loads them.
void cpu_load_gdt(const void* table, uint16_t limit);

// The address of the last page fault.
uint64_t cpu_read_cr2();
// lidt of {limit, base}.
void cpu_load_idt(uint64_t base, uint16_t limit);
// mfence, and clflush of the cache line that holds address.
void cpu_memory_fence();
void cpu_flush_cache_line(uint64_t address);

// TDCALL into the TDX module (kernel/decompressor/tdcall.S in the image). The argument record of
// a plain call, and the full register record of a call that the module forwards to the host.
struct tdcall_args {
  uint64_t rcx, rdx, r8, r9, r10, r11;
};
struct tdvmcall_regs {
  uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
// One TDCALL with RCX-R11 from args; the outputs are discarded. Returns RAX, the status.
extern "C" uint64_t tdcall_with_regs(uint64_t leaf, const tdcall_args* args);
// One TDCALL with every register of regs loaded and, after it, stored back. Returns RAX.
extern "C" uint64_t tdvmcall_with_regs(uint64_t leaf, tdvmcall_regs* regs);
