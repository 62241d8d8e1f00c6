// The #VC handlers of the decompressor. The early stage answers CPUID alone, before a GHCB
// exists; the full stage decodes the trapped instruction and emulates CPUID, port I/O (string
// forms included), RDTSC and RDTSCP through the GHCB. No failure returns: the guest is terminated
// with reason (0, 0), or (1, 5) for a failed CPUID query.
//
// CPU features are taken only from the record filled before any #VC could occur: a CPUID here
// would raise #VC inside the handler, with the one GHCB already in use.

#include "kernel/decompressor/vc-handler.h"

#include "kernel/decompressor/cpu.h"
#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/idt.h"
#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/random-placement.h"
#include "kernel/decompressor/sev-guest.h"
#include "kernel/decompressor/sev-snp.h"
#include "kernel/decompressor/sev-status.h"
#include "kernel/decompressor/string-lib.h"

namespace {

constexpr int CPUID_NO_TABLE = -95;
constexpr uint32_t CPUID_EXTENDED_MAX_LEAF = 0x80000000;
constexpr uint32_t CPUID_SEV_LEAF = 0x8000001f;
constexpr uint32_t CPUID_SEV_SUPPORTED = 1u << 1;
constexpr uint32_t CPUID_XSAVE_LEAF = 0xd;
// Leaf 7 ECX bit 7: CET shadow stacks, whose state XSAVES sizes through IA32_XSS.
constexpr int CPU_FEATURE_SHADOW_STACK = 16 * 32 + 7;

constexpr size_t CPUID_LENGTH = 2;

[[noreturn]] void terminate_vc() {
  request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_GENERAL);
}

uint8_t* ghcb_bytes(void* ghcb) {
  return static_cast<uint8_t*>(ghcb);
}

// The field when the hypervisor marked it valid; a missing one is a failed exchange.
uint64_t ghcb_answer(void* ghcb, uint32_t offset) {
  if (!ghcb_field_valid(ghcb, offset))
    terminate_vc();
  return ghcb_read_field(ghcb, offset);
}

// sw_exit_code zero, and no field valid: the request starts from nothing.
void ghcb_clear_request(void* ghcb) {
  uint64_t zero = 0;
  boot_memcpy(ghcb_bytes(ghcb) + GHCB_SW_EXIT_CODE, &zero, sizeof(zero));
  ghcb_clear_valid_bitmap(ghcb);
}

void exchange_or_terminate(void* ghcb, vc_emulation_context* context, uint64_t exit_code, uint64_t info1,
                           uint64_t info2) {
  if (ghcb_exchange(ghcb, &context->exception, exit_code, info1, info2) != GHCB_RESULT_SUCCESS)
    terminate_vc();
}

// XCR0 as CPUID leaf 0xD needs it: 1 (x87 only) while XSAVE is off.
uint64_t current_xcr0() {
  return (cpu_read_cr4() & CR4_OSXSAVE) ? cpu_xgetbv(0) : 1;
}

bool opcode_is(const decoded_instruction& insn, uint8_t first, uint8_t second) {
  return insn.opcode.count == 2 && insn.opcode.bytes[0] == first && insn.opcode.bytes[1] == second;
}

void write_cpuid_registers(exception_frame* frame, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  frame->rax = eax;
  frame->rbx = ebx;
  frame->rcx = ecx;
  frame->rdx = edx;
}

// The two answers the guest's SEV set-up rests on: a hypervisor that hides them is not trusted.
void check_sev_leaves(uint32_t leaf, uint32_t eax) {
  if (leaf == CPUID_EXTENDED_MAX_LEAF && eax < CPUID_SEV_LEAF)
    terminate_vc();
  if (leaf == CPUID_SEV_LEAF && !(eax & CPUID_SEV_SUPPORTED))
    terminate_vc();
}

// Under SEV-SNP the CPUID table is the only trusted source: without one the hypervisor's answers
// are not taken.
void refuse_untrusted_cpuid() {
  if (guest_encryption_status & SEV_STATUS_SNP)
    terminate_vc();
}

// ---- CPUID -----------------------------------------------------------------------------------

void emulate_cpuid_exit(void* ghcb, vc_emulation_context* context) {
  exception_frame* frame = context->regs;
  vc_cpuid_leaf leaf = {static_cast<uint32_t>(frame->rax), static_cast<uint32_t>(frame->rcx), 0, 0, 0, 0};
  vc_ghcb_query_context query = {ghcb, context};
  int status = emulate_cpuid(cpuid_through_ghcb, &query, &leaf);
  if (status == 0) {
    write_cpuid_registers(frame, leaf.eax, leaf.ebx, leaf.ecx, leaf.edx);
    return;
  }
  if (status != CPUID_NO_TABLE)
    terminate_vc();
  refuse_untrusted_cpuid();

  ghcb_write_field(ghcb, GHCB_RAX, frame->rax);
  ghcb_write_field(ghcb, GHCB_RCX, frame->rcx);
  ghcb_write_field(ghcb, GHCB_XCR0, current_xcr0());
  if (cpu_features.probed &&
      ((cpu_features.words[CPU_FEATURE_SHADOW_STACK / 32] >> (CPU_FEATURE_SHADOW_STACK % 32)) & 1) &&
      leaf.leaf == CPUID_XSAVE_LEAF && leaf.subleaf == 1)
    ghcb_write_field(ghcb, GHCB_XSS, cpu_read_msr(IA32_XSS_MSR));
  exchange_or_terminate(ghcb, context, SVM_EXIT_CPUID, 0, 0);
  uint64_t rax = ghcb_answer(ghcb, GHCB_RAX);
  uint64_t rbx = ghcb_answer(ghcb, GHCB_RBX);
  uint64_t rcx = ghcb_answer(ghcb, GHCB_RCX);
  uint64_t rdx = ghcb_answer(ghcb, GHCB_RDX);
  frame->rax = rax;
  frame->rbx = rbx;
  frame->rcx = rcx;
  frame->rdx = rdx;
}

// ---- Port I/O --------------------------------------------------------------------------------

struct io_request {
  uint64_t info;
  bool in;
  bool string;
  bool rep;
  uint32_t size;          // element size in bytes: 1, 2 or 4
  uint32_t address_size;  // 2, 4 or 8
};

// The IOIO exit information of the instruction; anything but a port I/O opcode terminates.
io_request describe_io(vc_emulation_context* context) {
  decoded_instruction* insn = &context->insn;
  exception_frame* frame = context->regs;
  if (read_prefixes(insn) != 0 || read_immediates(insn) != 0 || insn->opcode.count != 1)
    terminate_vc();
  uint8_t opcode = insn->opcode.bytes[0];
  io_request request = {};
  uint64_t port = frame->rdx & 0xffff;
  switch (opcode) {
  case 0x6c:
  case 0x6d:
    request.in = true;
    request.string = true;
    request.info = IOIO_SEGMENT_ES << IOIO_SEGMENT_SHIFT;
    break;
  case 0x6e:
  case 0x6f:
    request.string = true;
    request.info = IOIO_SEGMENT_DS << IOIO_SEGMENT_SHIFT;
    break;
  case 0xe4:
  case 0xe5:
    request.in = true;
    [[fallthrough]];
  case 0xe6:
  case 0xe7:
    // The port is the immediate byte itself, 0-255: never its sign extension.
    port = insn->immediate1.bytes[0];
    break;
  case 0xec:
  case 0xed:
    request.in = true;
    break;
  case 0xee:
  case 0xef:
    break;
  default:
    terminate_vc();
  }
  if (request.in)
    request.info |= IOIO_IN;
  if (request.string)
    request.info |= IOIO_STRING;
  if ((opcode & 1) == 0) {
    request.size = 1;
    request.info |= IOIO_DATA_8;
  } else if (insn->operand_size == 2) {
    request.size = 2;
    request.info |= IOIO_DATA_16;
  } else {
    request.size = 4;
    request.info |= IOIO_DATA_32;
  }
  request.address_size = insn->address_size;
  switch (request.address_size) {
  case 2:
    request.info |= IOIO_ADDRESS_16;
    break;
  case 4:
    request.info |= IOIO_ADDRESS_32;
    break;
  case 8:
    request.info |= IOIO_ADDRESS_64;
    break;
  default:
    terminate_vc();
  }
  request.rep = insn_has_prefix(insn, 0xf2) || insn_has_prefix(insn, 0xf3);
  if (request.rep)
    request.info |= IOIO_REP;
  request.info |= port << IOIO_PORT_SHIFT;
  return request;
}

uint64_t data_mask(uint32_t size) {
  return size == 4 ? 0xffffffffu : (uint64_t{1} << (size * 8)) - 1;
}

// The count register of a REP string instruction is CX, ECX or RCX by its address size.
uint64_t count_register(const exception_frame* frame, uint32_t address_size) {
  switch (address_size) {
  case 2:
    return frame->rcx & 0xffff;
  case 4:
    return frame->rcx & 0xffffffffu;
  default:
    return frame->rcx;
  }
}

// Writing CX keeps the bits above it; writing ECX clears them, as any 32-bit register write does.
void set_count_register(exception_frame* frame, uint32_t address_size, uint64_t count) {
  switch (address_size) {
  case 2:
    frame->rcx = (frame->rcx & ~uint64_t{0xffff}) | (count & 0xffff);
    break;
  case 4:
    frame->rcx = count & 0xffffffffu;
    break;
  default:
    frame->rcx = count;
  }
}

// One chunk of a string I/O: as many elements as the shared buffer holds. True when a REP count
// remains, so the instruction must run again.
bool emulate_string_io(void* ghcb, vc_emulation_context* context, const io_request& request) {
  exception_frame* frame = context->regs;
  uint64_t remaining = request.rep ? count_register(frame, request.address_size) : 1;
  uint64_t count = remaining;
  if (count > GHCB_SHARED_BUFFER_SIZE / request.size)
    count = GHCB_SHARED_BUFFER_SIZE / request.size;
  if (count == 0)
    return false;  // REP with a zero count moves nothing.
  bool down = (frame->rflags & RFLAGS_DIRECTION) != 0;
  uint8_t* buffer = ghcb_bytes(ghcb) + GHCB_SHARED_BUFFER;
  if (!request.in)
    for (uint64_t i = 0; i < count; i++) {
      uint64_t offset = i * request.size;
      uint64_t address = down ? frame->rsi - offset : frame->rsi + offset;
      boot_memcpy(buffer + offset, physical_to_pointer(address), request.size);
    }
  ghcb_write_field(ghcb, GHCB_SW_SCRATCH, reinterpret_cast<uintptr_t>(buffer));
  exchange_or_terminate(ghcb, context, SVM_EXIT_IOIO, request.info, count);
  if (request.in)
    for (uint64_t i = 0; i < count; i++) {
      uint64_t offset = i * request.size;
      uint64_t address = down ? frame->rdi - offset : frame->rdi + offset;
      boot_memcpy(physical_to_pointer(address), buffer + offset, request.size);
    }
  uint64_t moved = count * request.size;
  uint64_t* pointer = request.in ? &frame->rdi : &frame->rsi;
  *pointer = down ? *pointer - moved : *pointer + moved;
  if (!request.rep)
    return false;
  set_count_register(frame, request.address_size, remaining - count);
  return remaining != count;
}

void emulate_port_io(void* ghcb, vc_emulation_context* context, const io_request& request) {
  exception_frame* frame = context->regs;
  uint64_t mask = data_mask(request.size);
  ghcb_write_field(ghcb, GHCB_RAX, request.in ? 0 : frame->rax & mask);
  exchange_or_terminate(ghcb, context, SVM_EXIT_IOIO, request.info, 0);
  if (request.in)
    frame->rax = ghcb_answer(ghcb, GHCB_RAX) & mask;
}

// True when the instruction must run again for its next chunk.
bool emulate_io_exit(void* ghcb, vc_emulation_context* context) {
  io_request request = describe_io(context);
  if (request.string)
    return emulate_string_io(ghcb, context, request);
  emulate_port_io(ghcb, context, request);
  return false;
}

// ---- RDTSC and RDTSCP ------------------------------------------------------------------------

void emulate_rdtsc_exit(void* ghcb, vc_emulation_context* context, uint64_t exit_code) {
  if (guest_encryption_status & SEV_STATUS_SECURE_TSC_BIT)
    terminate_vc();
  exchange_or_terminate(ghcb, context, exit_code, 0, 0);
  exception_frame* frame = context->regs;
  uint64_t rax = ghcb_answer(ghcb, GHCB_RAX);
  uint64_t rdx = ghcb_answer(ghcb, GHCB_RDX);
  if (exit_code == SVM_EXIT_RDTSCP)
    frame->rcx = ghcb_answer(ghcb, GHCB_RCX);
  frame->rax = rax;
  frame->rdx = rdx;
}

}  // namespace

void cpuid_through_ghcb(void* query_context, vc_cpuid_leaf* leaf) {
  auto* query = static_cast<vc_ghcb_query_context*>(query_context);
  void* ghcb = query->ghcb;
  ghcb_write_field(ghcb, GHCB_RAX, leaf->leaf);
  ghcb_write_field(ghcb, GHCB_RCX, leaf->subleaf);
  ghcb_write_field(ghcb, GHCB_XCR0, current_xcr0());
  if (ghcb_exchange(ghcb, &query->context->exception, SVM_EXIT_CPUID, 0, 0) != GHCB_RESULT_SUCCESS ||
      !ghcb_field_valid(ghcb, GHCB_RAX) || !ghcb_field_valid(ghcb, GHCB_RBX) || !ghcb_field_valid(ghcb, GHCB_RCX) ||
      !ghcb_field_valid(ghcb, GHCB_RDX))
    request_termination(SEV_TERM_SET_GUEST, SEV_TERM_CPUID_HYPERVISOR);
  leaf->eax = static_cast<uint32_t>(ghcb_read_field(ghcb, GHCB_RAX));
  leaf->ebx = static_cast<uint32_t>(ghcb_read_field(ghcb, GHCB_RBX));
  leaf->ecx = static_cast<uint32_t>(ghcb_read_field(ghcb, GHCB_RCX));
  leaf->edx = static_cast<uint32_t>(ghcb_read_field(ghcb, GHCB_RDX));
}

void on_early_vc_exception(exception_frame* frame, uint64_t exit_code) {
  const uint8_t* code = static_cast<const uint8_t*>(physical_to_pointer(frame->rip));
  if (exit_code != SVM_EXIT_CPUID || code[0] != 0x0f || code[1] != 0xa2)
    terminate_vc();
  vc_cpuid_leaf leaf = {static_cast<uint32_t>(frame->rax), static_cast<uint32_t>(frame->rcx), 0, 0, 0, 0};
  int status = emulate_cpuid(hypervisor_cpuid_or_terminate, nullptr, &leaf);
  if (status == CPUID_NO_TABLE) {
    refuse_untrusted_cpuid();
    status = msr_protocol_cpuid(&leaf);
  }
  if (status != 0)
    terminate_vc();
  write_cpuid_registers(frame, leaf.eax, leaf.ebx, leaf.ecx, leaf.edx);
  check_sev_leaves(leaf.leaf, leaf.eax);
  frame->rip += CPUID_LENGTH;
}

void on_vc_exception(exception_frame* frame, uint64_t exit_code) {
  if (active_ghcb == nullptr && !prepare_ghcb_page())
    terminate_vc();
  void* ghcb = active_ghcb;
  ghcb_clear_request(ghcb);
  vc_emulation_context context;
  boot_memset(&context, 0, sizeof(context));
  context.regs = frame;
  if (exit_code >= SVM_EXIT_EXCEPTION_FIRST && exit_code <= SVM_EXIT_EXCEPTION_LAST)
    terminate_vc();
  uint8_t code[INSN_MAX_LENGTH];
  boot_memcpy(code, physical_to_pointer(frame->rip), sizeof(code));
  if (decode_instruction(&context.insn, code, sizeof(code), INSN_MODE_64) != 0)
    terminate_vc();
  const decoded_instruction& insn = context.insn;
  bool again = false;
  switch (exit_code) {
  case SVM_EXIT_CPUID:
    if (!opcode_is(insn, 0x0f, 0xa2))
      terminate_vc();
    emulate_cpuid_exit(ghcb, &context);
    break;
  case SVM_EXIT_IOIO:
    again = emulate_io_exit(ghcb, &context);
    break;
  case SVM_EXIT_RDTSC:
    if (!opcode_is(insn, 0x0f, 0x31))
      terminate_vc();
    emulate_rdtsc_exit(ghcb, &context, exit_code);
    break;
  case SVM_EXIT_RDTSCP:
    if (!opcode_is(insn, 0x0f, 0x01) || insn.modrm.bytes[0] != 0xf9)
      terminate_vc();
    emulate_rdtsc_exit(ghcb, &context, exit_code);
    break;
  default:
    terminate_vc();
  }
  if (!again)
    frame->rip += insn.length;
}
