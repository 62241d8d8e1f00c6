#pragma once
// The register frame of an exception inside the decompressor, shared by the entry stubs and the
// handlers they call.

#include <cstdint>

// What every entry stub leaves on the stack, lowest address first: the registers it saved, the
// error code (0 pushed by the stub where the processor pushes none), the processor's frame. A
// handler may change any field; the stub returns through what the frame then holds.
struct exception_frame {
  uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
  uint64_t error_code;
  uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(exception_frame) == 21 * 8);
static_assert(__builtin_offsetof(exception_frame, error_code) == 0x78);
static_assert(__builtin_offsetof(exception_frame, rip) == 0x80);
