// TDX guest support over the TDCALL wrappers of the CPU seam.

#include "kernel/decompressor/tdx-guest.h"

#include "kernel/decompressor/console.h"
#include "kernel/decompressor/decompressor-state.h"

namespace {

constexpr uint64_t PORT_READ = 0;
constexpr uint64_t PORT_WRITE = 1;
constexpr uint64_t SIZE_4K = 0x1000;
constexpr uint64_t SIZE_2M = 0x200000;
constexpr uint64_t SIZE_1G = 0x40000000;

// Set once the module has failed. The console's own port operations may go through the module
// too, so the failure message can fail again; the second failure halts without a message.
bool module_failed = false;

// "IntelTDX    " as the little-endian words of EBX, EDX and ECX.
constexpr uint32_t TDX_SIGNATURE_EBX = 0x65746e49;  // "Inte"
constexpr uint32_t TDX_SIGNATURE_EDX = 0x5844546c;  // "lTDX"
constexpr uint32_t TDX_SIGNATURE_ECX = 0x20202020;  // "    "

uint64_t port_call(uint64_t size, uint64_t direction, uint16_t port, uint64_t value, uint64_t* out_value) {
  tdvmcall_regs regs{};
  regs.r10 = 0;
  regs.r11 = TDVMCALL_PORT_IO;
  regs.r12 = size;
  regs.r13 = direction;
  regs.r14 = port;
  regs.r15 = value;
  uint64_t status = checked_tdvmcall(&regs);
  if (out_value)
    *out_value = regs.r11;
  return status;
}

bool accept_one(uint64_t address, uint64_t level) {
  tdcall_args args{};
  args.rcx = address | level;
  return tdcall_with_regs(TDCALL_MEM_PAGE_ACCEPT, &args) == 0;
}

bool aligned(uint64_t value, uint64_t size) {
  return (value & (size - 1)) == 0;
}

}  // namespace

bool cpuid_reports_trust_domain() {
  cpuid_result r = cpu_cpuid(CPUID_TDX_LEAF, 0);
  return r.ebx == TDX_SIGNATURE_EBX && r.edx == TDX_SIGNATURE_EDX && r.ecx == TDX_SIGNATURE_ECX;
}

void detect_tdx_guest() {
  if (!cpuid_reports_trust_domain())
    return;
  decompressor_state.port_access_table.read_byte = tdx_read_port_byte;
  decompressor_state.port_access_table.write_byte = tdx_write_port_byte;
  decompressor_state.port_access_table.write_word = tdx_write_port_word;
}

uint8_t tdx_read_port_byte(uint16_t port) {
  uint64_t value = 0;
  if (port_call(1, PORT_READ, port, 0, &value) != 0)
    return 0xff;
  return static_cast<uint8_t>(value);
}

void tdx_write_port_byte(uint8_t value, uint16_t port) {
  port_call(1, PORT_WRITE, port, value, nullptr);
}

void tdx_write_port_word(uint16_t value, uint16_t port) {
  port_call(2, PORT_WRITE, port, value, nullptr);
}

bool tdx_accept_pages(uint64_t start, uint64_t end) {
  while (start < end) {
    uint64_t len = end - start;
    if (aligned(start, SIZE_1G) && len >= SIZE_1G && accept_one(start, TDX_PAGE_LEVEL_1G)) {
      start += SIZE_1G;
      continue;
    }
    if (aligned(start, SIZE_2M) && len >= SIZE_2M && accept_one(start, TDX_PAGE_LEVEL_2M)) {
      start += SIZE_2M;
      continue;
    }
    if (!aligned(start, SIZE_4K) || len < SIZE_4K)
      return false;
    if (!accept_one(start, TDX_PAGE_LEVEL_4K))
      return false;
    start += SIZE_4K;
  }
  return true;
}

uint64_t checked_tdvmcall(tdvmcall_regs* regs) {
  regs->rcx = TDVMCALL_EXPOSED_REGISTERS;
  // The wrapper has cleared every register the host wrote; only the record holds its values.
  if (tdvmcall_with_regs(TDCALL_VP_VMCALL, regs) != 0)
    halt_on_tdvmcall_failure();
  return regs->r10;
}

void halt_on_tdvmcall_failure() {
  if (!module_failed) {
    module_failed = true;
    halt_with_message("TDVMCALL failed. TDX module bug?");
  }
  cpu_disable_interrupts();
  for (;;)
    cpu_halt();
}
