// The 32-bit entry's SEV steps, assembled for this host with the privileged instructions replaced
// by probes (probes.S): a simulated hypervisor serves the GHCB MSR protocol and records every
// request. A static i386 program without a C library; it reports each mismatch and exits 1.

#include <stdint.h>

extern "C" {
void run_install_vc_idt32();
void run_vc_exception(uint32_t leaf, uint32_t exit_code, uint32_t* registers);
void run_encryption_bit_check();
void on_vc_exception32();
// 32 entries of 8 bytes each.
extern uint8_t vc_idt32[256];
// The word the encryption bit check reads back; record_cr0_write alters it when the simulated
// tables disagree.
uint64_t cbit_probe_word;
uint32_t simulated_cr0;
}

namespace {

constexpr uint32_t GHCB_MSR = 0xc0010130;
// Register indexes run from 0 to 3, so 4 matches none and every response is a regular one.
constexpr uint32_t NO_REGISTER = 4;
constexpr uint64_t TERMINATE = 0x100;

// A case of the #VC stage: what the hypervisor answers and what the handler must do.
struct VcCase {
  const char* name;
  uint32_t leaf;
  uint32_t exit_code;
  uint32_t values[4];       // EAX, EBX, ECX, EDX of the leaf
  uint32_t odd_register;    // the register whose response is odd_response
  uint32_t odd_response;    // low half of that response
  bool completes;           // false: the guest terminates
  uint32_t cpuid_requests;  // requests sent before the end
};

// A malformed response ends the exchange at once: a wrong code for register 1 comes after 2 CPUID
// requests, and registers 2 and 3 are not asked for. Well-formed but unacceptable values, such as
// an extended range ending at 0x8000001e, are refused only after all 4.
constexpr VcCase VC_CASES[] = {
    {"an ordinary leaf", 0x1, 0x72, {0x000a0f11, 0x00020800, 0x7ed8320b, 0x178bfbff}, NO_REGISTER, 0, true, 4},
    {"the SEV leaf with SEV", 0x8000001f, 0x72, {0x0001000f, 0x0000016f, 0x1fd, 0x1}, NO_REGISTER, 0, true, 4},
    {"the extended range up to the SEV leaf", 0x80000000, 0x72, {0x8000001f, 1, 2, 3}, NO_REGISTER, 0, true, 4},
    {"the register index echoed in bits 31-30", 0x7, 0x72, {1, 2, 3, 4}, 3, 0xc0000005, true, 4},
    {"an exit other than CPUID", 0x1, 0x7b, {1, 2, 3, 4}, NO_REGISTER, 0, false, 0},
    {"an MSR access", 0x1, 0x7c, {1, 2, 3, 4}, NO_REGISTER, 0, false, 0},
    {"a wrong response code", 0x1, 0x72, {1, 2, 3, 4}, 1, 0x40000006, false, 2},
    {"a response with bit 12 set", 0x1, 0x72, {1, 2, 3, 4}, 2, 0x80001005, false, 3},
    {"a response with bit 29 set", 0x1, 0x72, {1, 2, 3, 4}, 0, 0x20000005, false, 1},
    {"an extended range short of the SEV leaf", 0x80000000, 0x72, {0x8000001e, 0, 0, 0}, NO_REGISTER, 0, false, 4},
    {"the SEV leaf without SEV", 0x8000001f, 0x72, {0x0001000d, 0x16f, 0, 0}, NO_REGISTER, 0, false, 4},
};

// Where record_halt resumes; __builtin_setjmp needs a buffer of five words.
void* halt_jump[5];
const VcCase* active_case;
// Holds the guest's request until the exit and the hypervisor's response after it, as the one MSR
// serves both directions.
uint64_t ghcb_msr;
uint64_t requests[8];
uint32_t request_count;
bool other_msr;
bool halted;
uint32_t cr0_writes[4];
uint32_t cr0_write_count;
bool tables_disagree;
// The 6-byte operand of lidt; without packing, the base would move from offset 2 to offset 4.
struct [[gnu::packed]] IdtRegister {
  uint16_t limit;
  uint32_t base;
} loaded_idt;
bool idt_loaded;
bool failed;

void write_out(const char* text) {
  uint32_t length = 0;
  while (text[length] != 0)
    ++length;
  uint32_t result;
  // System call 4 of i386 Linux is write, here to descriptor 1, standard output.
  asm volatile("int $0x80" : "=a"(result) : "a"(4), "b"(1), "c"(text), "d"(length) : "memory");
}

void write_hex(uint64_t value) {
  char text[19] = "0x";
  for (int i = 0; i < 16; ++i)
    text[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xf];
  text[18] = 0;
  write_out(text);
}

void expect(bool holds, const char* name, const char* what, uint64_t got = 0) {
  if (holds)
    return;
  // Stays set for the rest of the run, as reset leaves it alone, and decides the exit status.
  failed = true;
  write_out("FAILED ");
  write_out(name);
  write_out(": ");
  write_out(what);
  write_out(" (got ");
  write_hex(got);
  write_out(")\n");
}

void reset() {
  ghcb_msr = 0;
  request_count = 0;
  other_msr = false;
  halted = false;
  cr0_write_count = 0;
  tables_disagree = false;
}

void check_vc_case(const VcCase& c) {
  reset();
  active_case = &c;
  uint32_t registers[6] = {};
  // It is written after __builtin_setjmp and read after a possible jump back, so it must live in
  // memory and not in a register.
  volatile bool resumed = false;
  if (__builtin_setjmp(halt_jump) == 0) {
    run_vc_exception(c.leaf, c.exit_code, registers);
    resumed = true;
  }
  expect(!other_msr, c.name, "only the GHCB MSR is written");
  expect(resumed == c.completes, c.name, "completes or terminates", resumed);
  expect(halted == !c.completes, c.name, "halts only on termination", halted);
  // A terminating case sends one more request, the termination itself: 2 CPUID requests before a
  // wrong response make 3 in all.
  uint32_t expected_requests = c.cpuid_requests + (c.completes ? 0 : 1);
  expect(request_count == expected_requests, c.name, "the number of requests", request_count);
  // The leaf is in the high half, the register index in bits 31-30 and the request code 0x004
  // below: register 3 of leaf 0x8000001f is 0x8000001fc0000004.
  for (uint32_t i = 0; i < c.cpuid_requests && i < request_count; ++i)
    expect(requests[i] == (uint64_t{c.leaf} << 32 | uint64_t{i} << 30 | 0x004), c.name,
           "a CPUID request of one register, the leaf alone", requests[i]);
  if (!c.completes) {
    if (request_count == expected_requests)
      expect(requests[request_count - 1] == TERMINATE, c.name, "termination with reason (0, 0)",
             requests[request_count - 1]);
    return;
  }
  for (uint32_t i = 0; i < 4; ++i)
    expect(registers[i] == c.values[i], c.name, "the register the hypervisor answered", registers[i]);
  expect(registers[4] == 0x51515151 && registers[5] == 0xd1d1d1d1, c.name, "ESI and EDI kept", registers[4]);
}

void check_gate() {
  const char* name = "the #VC gate";
  reset();
  run_install_vc_idt32();
  // The limit is the last valid offset, 32 * 8 - 1 = 255.
  expect(idt_loaded && loaded_idt.limit == 255, name, "a 32-entry table", loaded_idt.limit);
  expect(loaded_idt.base == reinterpret_cast<uint32_t>(vc_idt32), name, "the table's address", loaded_idt.base);
  uint32_t handler = reinterpret_cast<uint32_t>(&on_vc_exception32);
  // An x86 gate splits the handler address: its low 16 bits go in bytes 0 and 1, its high 16 bits
  // in bytes 6 and 7. #VC is vector 29, so these eight bytes belong at offset 232.
  const uint8_t expected[8] = {uint8_t(handler),       uint8_t(handler >> 8), 0x08, 0x00, 0x00, 0x8e,
                               uint8_t(handler >> 16), uint8_t(handler >> 24)};
  for (uint32_t i = 0; i < 256; ++i) {
    uint8_t want = (i / 8 == 29) ? expected[i % 8] : 0;
    expect(vc_idt32[i] == want, name, "the gate bytes, every other entry empty", i);
  }
}

void check_encryption_bit(bool disagree) {
  const char* name = disagree ? "the encryption bit, tables that disagree" : "the encryption bit, tables that agree";
  reset();
  tables_disagree = disagree;
  simulated_cr0 = 0x00000011;
  cbit_probe_word = 0;
  volatile bool returned = false;
  // With tables that disagree the check must halt instead of returning; record_halt then lands
  // here with returned still false.
  if (__builtin_setjmp(halt_jump) == 0) {
    run_encryption_bit_check();
    returned = true;
  }
  expect(returned == !disagree, name, "returns only when the word reads back", returned);
  expect(cr0_write_count >= 1 && cr0_writes[0] == 0x80000001, name, "paging and protection on", cr0_writes[0]);
  if (!disagree)
    expect(cr0_write_count == 2 && cr0_writes[1] == 0x00000011, name, "CR0 restored", cr0_writes[1]);
  else
    expect(cr0_write_count == 1, name, "stops with paging on", cr0_write_count);
}

}  // namespace

extern "C" {

void hypervisor_wrmsr(uint32_t low, uint32_t high, uint32_t msr) {
  if (msr != GHCB_MSR)
    other_msr = true;
  ghcb_msr = uint64_t{high} << 32 | low;
}

uint64_t hypervisor_rdmsr(uint32_t msr) {
  if (msr != GHCB_MSR)
    other_msr = true;
  return ghcb_msr;
}

void hypervisor_vmgexit() {
  // Only the first 8 requests are kept, but the count goes on, so a guest that sends too many is
  // still noticed.
  if (request_count < 8)
    requests[request_count] = ghcb_msr;
  ++request_count;
  // Only CPUID requests get an answer. A termination leaves the MSR as it is, and the guest is
  // expected to halt next.
  if ((ghcb_msr & 0xfff) != 0x004)
    return;
  uint32_t reg = uint32_t(ghcb_msr >> 30) & 3;
  // A regular response echoes the register index and carries code 0x005. For register 1 that is
  // 0x40000005, so the odd response 0x40000006 differs in the code alone.
  uint32_t low = reg == active_case->odd_register ? active_case->odd_response : (reg << 30 | 0x005);
  ghcb_msr = uint64_t{active_case->values[reg]} << 32 | low;
}

void record_lidt(IdtRegister image) {
  loaded_idt = image;
  idt_loaded = true;
}

// Takes the place of a halt, after which the guest must not go on, so it jumps back into the check
// that armed halt_jump instead of returning.
[[noreturn]] void record_halt() {
  halted = true;
  __builtin_longjmp(halt_jump, 1);
}

void record_cr0_write(uint32_t value) {
  if (cr0_write_count < 4)
    cr0_writes[cr0_write_count] = value;
  ++cr0_write_count;
  // When paging goes on with tables that disagree, the xor below flips bit 32 of the probe word.
  // The low half stays the same, so a check that compared only 32 bits would miss it.
  simulated_cr0 = value;
  // Through tables with the wrong encryption bit the word reads as something else.
  if ((value & 0x80000000) != 0 && tables_disagree)
    cbit_probe_word ^= 0x0000000100000000;
}

// There is no caller to return to, so the program ends with system call 1, exit, whose status is 1
// after any failed check.
[[noreturn]] void start() {
  check_gate();
  for (const VcCase& c : VC_CASES)
    check_vc_case(c);
  check_encryption_bit(false);
  check_encryption_bit(true);
  if (!failed)
    write_out("all cases passed\n");
  asm volatile("int $0x80" : : "a"(1), "b"(failed ? 1 : 0));
  __builtin_unreachable();
}
}
