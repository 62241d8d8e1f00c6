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
