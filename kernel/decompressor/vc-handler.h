#pragma once
// The #VC (VMM communication) exception of an SEV-ES or SEV-SNP guest: CPUID, port I/O and the
// time-stamp counter trap, and the handler asks the hypervisor for what the instruction would
// have done. Every failure terminates the guest; nothing here returns an error.

#include <cstdint>

#include "kernel/decompressor/exception-frame.h"
#include "kernel/decompressor/insn-decoder.h"
#include "kernel/decompressor/sev-guest.h"

// The #VC error code is the SVM exit code of the trapped instruction.
inline constexpr uint64_t SVM_EXIT_EXCEPTION_FIRST = 0x40;
inline constexpr uint64_t SVM_EXIT_EXCEPTION_LAST = 0x5f;
inline constexpr uint64_t SVM_EXIT_RDTSC = 0x6e;
inline constexpr uint64_t SVM_EXIT_CPUID = 0x72;
inline constexpr uint64_t SVM_EXIT_IOIO = 0x7b;
inline constexpr uint64_t SVM_EXIT_MSR = 0x7c;
inline constexpr uint64_t SVM_EXIT_RDTSCP = 0x87;

// The IOIO exit information word (sw_exit_info_1).
inline constexpr uint64_t IOIO_IN = 1u << 0;
inline constexpr uint64_t IOIO_STRING = 1u << 2;
inline constexpr uint64_t IOIO_REP = 1u << 3;
inline constexpr uint64_t IOIO_DATA_8 = 1u << 4;
inline constexpr uint64_t IOIO_DATA_16 = 1u << 5;
inline constexpr uint64_t IOIO_DATA_32 = 1u << 6;
inline constexpr uint64_t IOIO_ADDRESS_16 = 1u << 7;
inline constexpr uint64_t IOIO_ADDRESS_32 = 1u << 8;
inline constexpr uint64_t IOIO_ADDRESS_64 = 1u << 9;
inline constexpr int IOIO_SEGMENT_SHIFT = 10;
inline constexpr uint64_t IOIO_SEGMENT_ES = 0;
inline constexpr uint64_t IOIO_SEGMENT_DS = 3;
inline constexpr int IOIO_PORT_SHIFT = 16;

// RFLAGS.DF: string instructions walk downwards.
inline constexpr uint64_t RFLAGS_DIRECTION = 1u << 10;
// CR4.OSXSAVE: XGETBV may run.
inline constexpr uint64_t CR4_OSXSAVE = 1u << 18;
inline constexpr uint32_t IA32_XSS_MSR = 0xda0;
// The state of one #VC in the full stage, zeroed per exception.
struct vc_emulation_context {
  exception_frame* regs;
  decoded_instruction insn;
  vc_exception_slot exception;
};

// The 64-bit handlers, reached through the entry stubs (declared in idt.h): the early one before a
// GHCB exists (CPUID only), the full one with the GHCB (CPUID, port I/O, RDTSC, RDTSCP). Each
// completes the instruction and returns to resume after it, or terminates the guest.

// The hypervisor query the full stage gives the CPUID emulation: the leaf and sub-leaf asked
// through the GHCB, the four low halves stored back. Any failure terminates (1, 5).
struct vc_ghcb_query_context {
  void* ghcb;
  vc_emulation_context* context;
};
// query_context is a vc_ghcb_query_context.
void cpuid_through_ghcb(void* query_context, vc_cpuid_leaf* leaf);
