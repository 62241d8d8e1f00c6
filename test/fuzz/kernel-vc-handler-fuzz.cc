// The full #VC handler on arbitrary trapped instructions, registers and hypervisor answers (the
// hypervisor is not trusted): whatever comes in, the handler stays inside the GHCB page, the
// string operand's buffer and the instruction's bytes, and either completes the instruction or
// terminates. The SEV guest core is stood in for here; termination jumps back to the target.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/idt.h"
#include "kernel/decompressor/insn-decoder.h"
#include "kernel/decompressor/sev-guest.h"
#include "kernel/decompressor/sev-snp.h"
#include "kernel/decompressor/sev-status.h"
#include "kernel/decompressor/vc-handler.h"
#include "test/sim-cpu/kernel-cpu.h"

namespace {

std::jmp_buf terminated;
alignas(4096) uint8_t ghcb_page[4096];

struct answer {
  const uint8_t* data;
  size_t size;
  int result;
  int table_status;
} hypervisor;

uint64_t take(const uint8_t*& data, size_t& size, size_t bytes) {
  uint64_t value = 0;
  size_t n = bytes < size ? bytes : size;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace

void* active_ghcb = nullptr;

void request_termination(uint32_t, uint32_t) {
  std::longjmp(terminated, 1);
}

void ghcb_write_field(void* ghcb, uint32_t offset, uint64_t value) {
  auto* page = static_cast<uint8_t*>(ghcb);
  std::memcpy(page + offset, &value, 8);
  page[GHCB_VALID_BITMAP + offset / 64] |= static_cast<uint8_t>(1u << (offset / 8 % 8));
}

uint64_t ghcb_read_field(const void* ghcb, uint32_t offset) {
  uint64_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(ghcb) + offset, 8);
  return value;
}

bool ghcb_field_valid(const void* ghcb, uint32_t offset) {
  return (static_cast<const uint8_t*>(ghcb)[GHCB_VALID_BITMAP + offset / 64] >> (offset / 8 % 8)) & 1;
}

void ghcb_clear_valid_bitmap(void* ghcb) {
  std::memset(static_cast<uint8_t*>(ghcb) + GHCB_VALID_BITMAP, 0, 16);
}

bool prepare_ghcb_page() {
  active_ghcb = ghcb_page;
  return true;
}

// The answer: a valid bitmap, the four registers, then the shared buffer, as far as the input goes.
int ghcb_exchange(void* ghcb, vc_exception_slot*, uint64_t, uint64_t, uint64_t) {
  auto* page = static_cast<uint8_t*>(ghcb);
  const uint8_t* data = hypervisor.data;
  size_t size = hypervisor.size;
  std::memset(page + 0x3f0, 0, 16);
  for (size_t i = 0; i < 16; i++)
    page[0x3f0 + i] = static_cast<uint8_t>(take(data, size, 1));
  for (uint32_t offset : {0x1f8u, 0x318u, 0x308u, 0x310u}) {
    uint64_t value = take(data, size, 8);
    std::memcpy(page + offset, &value, 8);
  }
  std::memcpy(page + 0x800, data, size < 2032 ? size : 2032);
  return hypervisor.result;
}

int msr_protocol_cpuid(vc_cpuid_leaf*) {
  return -5;
}

void hypervisor_cpuid_or_terminate(void*, vc_cpuid_leaf*) {
  request_termination(1, 5);
}

int emulate_cpuid(cpuid_hypervisor_query query, void* context, vc_cpuid_leaf* leaf) {
  if (hypervisor.table_status == 1) {
    query(context, leaf);
    return 0;
  }
  return hypervisor.table_status;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim_cpu* cpu = new sim_cpu;
  (void)cpu;
  static const uint64_t exit_codes[] = {SVM_EXIT_CPUID, SVM_EXIT_IOIO, SVM_EXIT_RDTSC, SVM_EXIT_RDTSCP};
  init_attribute_table_pointers();
  uint8_t selector = static_cast<uint8_t>(take(data, size, 1));
  uint8_t flags = static_cast<uint8_t>(take(data, size, 1));
  uint64_t exit_code = selector < 0xf0 ? exit_codes[selector % 4] : selector;
  guest_encryption_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | ((flags & 2) ? SEV_STATUS_SNP : 0) |
                            ((flags & 4) ? SEV_STATUS_SECURE_TSC_BIT : 0);
  static const int results[] = {GHCB_RESULT_SUCCESS, GHCB_RESULT_SUCCESS, GHCB_RESULT_HYPERVISOR_ERROR,
                                GHCB_RESULT_FORWARD_EXCEPTION};
  hypervisor.result = results[(flags >> 3) & 3];
  static const int table[] = {-95, -95, 1, -22};
  hypervisor.table_status = table[(flags >> 5) & 3];

  // The instruction in an allocation of exactly the 15 bytes the handler copies.
  std::vector<uint8_t> code(INSN_MAX_LENGTH);
  for (auto& byte : code)
    byte = static_cast<uint8_t>(take(data, size, 1));
  // A string operand may run either way from the middle for a full shared buffer.
  std::vector<uint8_t> operand(2 * 2032 + 8);
  exception_frame frame{};
  frame.rip = reinterpret_cast<uintptr_t>(code.data());
  frame.rax = take(data, size, 8);
  frame.rcx = take(data, size, 8);
  frame.rdx = take(data, size, 8);
  frame.rflags = (flags & 1) ? RFLAGS_DIRECTION : 0;
  frame.rsi = frame.rdi = reinterpret_cast<uintptr_t>(operand.data()) + 2032 + ((flags & 1) ? 4 : 0);
  hypervisor.data = data;
  hypervisor.size = size;

  std::memset(ghcb_page, 0, sizeof(ghcb_page));
  active_ghcb = nullptr;
  if (setjmp(terminated) == 0) {
    on_vc_exception(&frame, exit_code);
    uint64_t advanced = frame.rip - reinterpret_cast<uintptr_t>(code.data());
    if (advanced > INSN_MAX_LENGTH)
      __builtin_trap();
  }
  guest_encryption_status = 0;
  return 0;
}
