// The full #VC handler on arbitrary trapped instructions, registers and hypervisor answers (the
// hypervisor is not trusted): whatever comes in, the handler stays inside the GHCB page, the
// string operand's buffer and the instruction's bytes, and either completes the instruction or
// terminates. The simulated hypervisor answers from the input; termination jumps back to the
// target.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/idt.h"
#include "kernel/decompressor/insn-decoder.h"
#include "kernel/decompressor/sev-guest.h"
#include "kernel/decompressor/sev-snp.h"
#include "kernel/decompressor/sev-status.h"
#include "kernel/decompressor/vc-handler.h"
#include "test/sim-cpu/kernel-cpu.h"
#include "test/sim-cpu/kernel-sev-machine.h"

namespace {

std::jmp_buf terminated;

struct answer {
  const uint8_t* data;
  size_t size;
  uint64_t info1;
  uint64_t info2;
} hypervisor;

uint64_t take(const uint8_t*& data, size_t& size, size_t bytes) {
  uint64_t value = 0;
  size_t n = bytes < size ? bytes : size;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

// The answer: info1 and info2, a valid bitmap, the four registers, then the shared buffer, as far
// as the input goes.
void answer_exit(uint8_t* page) {
  const uint8_t* data = hypervisor.data;
  size_t size = hypervisor.size;
  std::memcpy(page + GHCB_SW_EXIT_INFO_1, &hypervisor.info1, 8);
  std::memcpy(page + GHCB_SW_EXIT_INFO_2, &hypervisor.info2, 8);
  for (size_t i = 0; i < 16; i++)
    page[GHCB_VALID_BITMAP + i] = static_cast<uint8_t>(take(data, size, 1));
  for (uint32_t offset : {GHCB_RAX, GHCB_RBX, GHCB_RCX, GHCB_RDX}) {
    uint64_t value = take(data, size, 8);
    std::memcpy(page + offset, &value, 8);
  }
  std::memcpy(page + GHCB_SHARED_BUFFER, data, size < GHCB_SHARED_BUFFER_SIZE ? size : GHCB_SHARED_BUFFER_SIZE);
}

// A termination request comes back to the target instead of ending the process.
std::optional<uint64_t> catch_termination(uint64_t request) {
  if ((request & GHCB_MSR_CODE_MASK) == GHCB_MSR_TERMINATE_REQUEST)
    std::longjmp(terminated, 1);
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim_cpu* cpu = new sim_cpu;
  static sev_machine* machine = new sev_machine(*cpu);
  machine->on_ghcb_exit = answer_exit;
  machine->inject_msr = catch_termination;
  machine->requests.clear();
  static const uint64_t exit_codes[] = {SVM_EXIT_CPUID, SVM_EXIT_IOIO, SVM_EXIT_RDTSC, SVM_EXIT_RDTSCP};
  init_attribute_table_pointers();
  uint8_t selector = static_cast<uint8_t>(take(data, size, 1));
  uint8_t flags = static_cast<uint8_t>(take(data, size, 1));
  uint64_t exit_code = selector < 0xf0 ? exit_codes[selector % 4] : selector;
  guest_encryption_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | ((flags & 2) ? SEV_STATUS_SNP : 0) |
                            ((flags & 4) ? SEV_STATUS_SECURE_TSC_BIT : 0);
  hypervisor.info1 = (flags >> 3) & 3;
  hypervisor.info2 = take(data, size, 8);
  // A one-leaf CPUID table, or none.
  cpuid_table_copy = {};
  if (flags & 0x20) {
    cpuid_table_copy.count = 1;
    cpuid_table_copy.entries[0].leaf = static_cast<uint32_t>(take(data, size, 4));
    cpuid_extended_limit = 0x80000008;
  }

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

  std::memset(decompressor_ghcb, 0, sizeof(decompressor_ghcb));
  active_ghcb = decompressor_ghcb;
  if (setjmp(terminated) == 0) {
    on_vc_exception(&frame, exit_code);
    uint64_t advanced = frame.rip - reinterpret_cast<uintptr_t>(code.data());
    if (advanced > INSN_MAX_LENGTH)
      __builtin_trap();
  }
  guest_encryption_status = 0;
  return 0;
}
