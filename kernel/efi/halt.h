#pragma once
// The last way out of the EFI side, below everything else: it needs neither the firmware nor the
// console, so any concern may stop the processor without depending on the exit from boot services.

#include "kernel/decompressor/cpu.h"

// Stops the processor for good without touching the firmware: interrupts off, halt in a loop
// (an interrupt or NMI wakes a halted processor).
[[noreturn]] inline void halt_without_firmware() {
  cpu_disable_interrupts();
  for (;;)
    cpu_halt();
}
