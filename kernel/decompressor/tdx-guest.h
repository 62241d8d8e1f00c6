#pragma once
// The decompressor in an Intel TDX trust domain: port I/O through the TDX module (the host
// serves it), page acceptance, and the module's own failure.

#include <cstdint>

#include "kernel/decompressor/cpu.h"

inline constexpr uint64_t TDCALL_VP_VMCALL = 0;
inline constexpr uint64_t TDCALL_MEM_PAGE_ACCEPT = 6;
// The registers the host sees of a forwarded call: RDX, RBX, RSI, RDI and R8-R15.
inline constexpr uint64_t TDVMCALL_EXPOSED_REGISTERS = 0xffcc;
inline constexpr uint64_t TDVMCALL_PORT_IO = 30;
inline constexpr uint64_t TDX_PAGE_LEVEL_4K = 0;
inline constexpr uint64_t TDX_PAGE_LEVEL_2M = 1;
inline constexpr uint64_t TDX_PAGE_LEVEL_1G = 2;
inline constexpr uint32_t CPUID_TDX_LEAF = 0x21;

// CPUID 0x21 names a trust domain: EBX, EDX, ECX read "IntelTDX    ".
bool cpuid_reports_trust_domain();

// In a trust domain, routes the three port operations of the port table through the host;
// elsewhere changes nothing.
void detect_tdx_guest();

// Port I/O through the host. A refused read gives 0xff; a refused write is dropped.
uint8_t tdx_read_port_byte(uint16_t port);
void tdx_write_port_byte(uint8_t value, uint16_t port);
void tdx_write_port_word(uint16_t value, uint16_t port);

// Accepts every page of [start, end), the largest pages first; false at the first page the
// module refuses at 4 KiB, or at a part of a page left over at the end.
bool tdx_accept_pages(uint64_t start, uint64_t end);

// A forwarded call with the exposure bitmap set; halts when the module itself fails. Returns the
// host's status (R10).
uint64_t checked_tdvmcall(tdvmcall_regs* regs);
[[noreturn]] void halt_on_tdvmcall_failure();
