#pragma once
// The stub's entry point, main flow, message pause and halting.

#include <cstdint>

#include "platform/efi/system-table.h"

// The guard word the compiler's stack protector compares against; seeded at build time and
// reseeded at entry.
extern "C" uint64_t stack_canary;

extern "C" efi_status EFIAPI stub_pe_entry(efi_handle image, efi_system_table* system_table);

// The main flow. Returns only if starting the kernel failed or the kernel returned.
efi_status run(efi_handle stub_image);

// Waits min(log_count, 4) x 2.5 s when messages were shown since the last pause.
void message_pause();

void stack_canary_init();

[[noreturn]] void print_and_halt(const char16_t* message);
[[noreturn]] void halt_forever();
extern "C" [[noreturn]] void stack_check_failed();
