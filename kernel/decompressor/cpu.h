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
