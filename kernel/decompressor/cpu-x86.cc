// The privileged instructions of the kernel image itself (linked only into the image).

#include "kernel/decompressor/cpu.h"

uint8_t cpu_inb(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void cpu_outb(uint8_t value, uint16_t port) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void cpu_outw(uint16_t value, uint16_t port) {
  asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

void cpu_pause() {
  asm volatile("pause");
}

// The memory clobber keeps stores before a halt from being moved past it.
void cpu_halt() {
  asm volatile("hlt" : : : "memory");
}

cpuid_result cpu_cpuid(uint32_t leaf, uint32_t subleaf) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

uint64_t cpu_read_msr(uint32_t msr) {
  uint32_t low;
  uint32_t high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  return (uint64_t{high} << 32) | low;
}

uint64_t cpu_xgetbv(uint32_t index) {
  uint32_t low;
  uint32_t high;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
  return (uint64_t{high} << 32) | low;
}

uint64_t cpu_read_cr4() {
  uint64_t value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}

uint64_t cpu_read_cr0() {
  uint64_t value;
  asm volatile("mov %%cr0, %0" : "=r"(value));
  return value;
}

void cpu_write_cr0(uint64_t value) {
  asm volatile("mov %0, %%cr0" : : "r"(value) : "memory");
}

// The words start as all ones: without an FPU the stores do not happen and they stay so.
void cpu_fpu_probe(uint16_t* out_status, uint16_t* out_control) {
  uint16_t status = 0xffff;
  uint16_t control = 0xffff;
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(status), "+m"(control));
  *out_status = status;
  *out_control = control;
}

bool cpu_rdrand(uint64_t* out_value) {
  uint64_t value;
  uint8_t ok;
  asm volatile("rdrand %0\n\tsetc %1" : "=r"(value), "=qm"(ok) : : "cc");
  *out_value = value;
  return ok != 0;
}

uint64_t cpu_rdtsc() {
  uint32_t low;
  uint32_t high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return (uint64_t{high} << 32) | low;
}

void cpu_disable_interrupts() {
  asm volatile("cli" : : : "memory");
}

// The cli sits in the same asm as the jump, so nothing can run between them.
void cpu_enter_kernel(uint64_t entry, uint64_t boot_params) {
  asm volatile("cli\n\tjmp *%0" : : "r"(entry), "S"(boot_params) : "memory");
  __builtin_unreachable();
}

uint64_t cpu_read_cr3() {
  uint64_t value;
  asm volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}

void cpu_write_cr3(uint64_t value) {
  asm volatile("mov %0, %%cr3" : : "r"(value) : "memory");
}

// The template keeps rbx, rbp and r12-r15 and the stack pointer; every other general register
// counts as clobbered, as across any call.
void cpu_run_paging_trampoline(uint64_t code, uint64_t table) {
  asm volatile("call *%%rax"
               : "+a"(code), "+D"(table)
               :
               : "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}

void cpu_load_gdt(const void* table, uint16_t limit) {
  struct __attribute__((packed)) {
    uint16_t limit;
    uint64_t base;
  } pointer = {limit, reinterpret_cast<uintptr_t>(table)};
  asm volatile("lgdt %0" : : "m"(pointer) : "memory");
}

uint64_t cpu_read_cr2() {
  uint64_t value;
  asm volatile("mov %%cr2, %0" : "=r"(value));
  return value;
}

void cpu_load_idt(uint64_t base, uint16_t limit) {
  struct __attribute__((packed)) {
    uint16_t limit;
    uint64_t base;
  } pointer = {limit, base};
  asm volatile("lidt %0" : : "m"(pointer) : "memory");
}

void cpu_memory_fence() {
  asm volatile("mfence" : : : "memory");
}

void cpu_flush_cache_line(uint64_t address) {
  asm volatile("clflush (%0)" : : "r"(address) : "memory");
}
