/*
 * Feeds hand-built exception frames to the #VC handlers and checks the request they send, the
 * registers they write back and how far RIP moves. A test puts instruction bytes in the fixture's
 * buffer, sets registers, picks an answer and calls on_vc_exception or on_early_vc_exception. A
 * GHCB exit lands in a callback that records a copy of the page before the answer changes it.
 * Termination tests run the handler in a child process and match its message. The handlers work on
 * globals, which the fixture sets up and resets.
 */
#include "kernel/decompressor/vc-handler.h"

#include <gmock/gmock.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/idt.h"
#include "kernel/decompressor/random-placement.h"
#include "kernel/decompressor/sev-guest.h"
#include "kernel/decompressor/sev-snp.h"
#include "kernel/decompressor/sev-status.h"
#include "test/sim-cpu/kernel-sev-machine.h"
#include "test/unit/kernel/kernel-test-env.h"

namespace {

// A GHCB exit as the hypervisor saw it: the page when the exit ran.
struct ghcb_request {
  uint64_t exit_code;
  uint64_t info1;
  uint64_t info2;
  std::array<uint8_t, 4096> page;

  uint64_t field(uint32_t offset) const {
    uint64_t value;
    std::memcpy(&value, page.data() + offset, 8);
    return value;
  }
  // The bitmap at 0x3f0 has one bit for each 8-byte field of the page's first 1024 bytes. For RAX,
  // 0x1f8 / 64 = 7 and 0x1f8 / 8 % 8 = 7, so its bit is bit 7 of byte 0x3f7.
  bool valid(uint32_t offset) const { return (page[0x3f0 + offset / 64] >> (offset / 8 % 8)) & 1; }
};

}  // namespace

// Enters the image's #VC stub as the processor would for an IN AL, DX with AL = al and DX = port:
// the frame's RIP is that instruction, which user mode cannot run, so only a handler that
// completes it and resumes after it comes back here; RAX afterwards lands in vc_raise_result.
extern "C" {
uint64_t vc_raise_in_al_dx(uint64_t exit_code, uint64_t al, uint64_t port);
// Holds the caller's stack pointer across the exception, since the frame carries only the aligned
// one. With a single slot, calls must not nest.
uint64_t vc_raise_saved_rsp;
}

// Builds the frame the processor pushes for an exception with an error code: SS, RSP, RFLAGS, CS,
// RIP, then the exit code as the error code. RSP is first aligned to 16, as the processor does in
// 64-bit mode. The port needs no move, because the third argument already arrives in RDX. RSP is
// saved after the callee-saved registers are pushed, so restoring it at the end lets the pops find
// them.
asm(R"(
  .text
  .globl vc_raise_in_al_dx
  .type vc_raise_in_al_dx, @function
vc_raise_in_al_dx:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, vc_raise_saved_rsp(%rip)
  andq $-16, %rsp
  movq %rsp, %r9
  movq %ss, %r8
  pushq %r8
  pushq %r9
  pushfq
  movq %cs, %r8
  pushq %r8
  leaq vc_raise_trap_site(%rip), %r8
  pushq %r8
  pushq %rdi
  movq %rsi, %rax
  jmp vc_entry
vc_raise_trap_site:
  inb %dx, %al
  movq vc_raise_saved_rsp(%rip), %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size vc_raise_in_al_dx, . - vc_raise_in_al_dx
)");

namespace {

constexpr uint32_t RAX = 0x1f8, RCX = 0x308, RDX = 0x310, RBX = 0x318, XSS = 0x140, XCR0 = 0x3e8;
constexpr uint32_t SCRATCH = 0x3a8, SHARED_BUFFER = 0x800;

// Stores a field and marks it valid; the OR keeps the bits of fields stored earlier. The offset
// must be a multiple of 8 below 0x400, or the bit would land past the bitmap.
void put(uint8_t* page, uint32_t offset, uint64_t value) {
  std::memcpy(page + offset, &value, 8);
  page[0x3f0 + offset / 64] |= static_cast<uint8_t>(1u << (offset / 8 % 8));
}

const char* const TERMINATED_0_0 = "terminate set=0 code=0";
constexpr int TERMINATED_EXIT = SEV_TERMINATED_EXIT;

// Starts each test as an SEV-ES guest without SNP, with protocol version 2, an empty feature
// record and no CPUID table. Tests of other states change these globals after construction.
class vc_handler_test : public kernel_test {
 public:
  sev_machine machine{cpu};
  std::vector<ghcb_request> requests;
  // Answers a GHCB exit in the page; by default a success (info1 = 0) with no field.
  std::function<void(uint8_t* page)> answer;
  std::array<uint8_t, 32> code{};
  exception_frame frame{};

  vc_handler_test() {
    std::memset(decompressor_ghcb, 0, sizeof(decompressor_ghcb));
    active_ghcb = decompressor_ghcb;
    guest_encryption_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    ghcb_protocol_version = 2;
    cpu_features = {};
    cpuid_table_copy = {};
    init_attribute_table_pointers();  // what preparing the GHCB page does
    // Records first and answers second: the copy must show the handler's request, and an answer
    // callback may read it as requests.back().
    machine.on_ghcb_exit = [this](uint8_t* page) {
      ghcb_request r{};
      std::memcpy(&r.exit_code, page + 0x390, 8);
      std::memcpy(&r.info1, page + 0x398, 8);
      std::memcpy(&r.info2, page + 0x3a0, 8);
      std::memcpy(r.page.data(), page, 4096);
      requests.push_back(r);
      // This field carries the result on the way back, so the request's own value, for instance
      // the port bits of an IN, has to go before the handler reads it.
      uint64_t zero = 0;
      std::memcpy(page + 0x398, &zero, 8);
      if (answer)
        answer(page);
    };
  }
  // These globals outlive the fixture, so they go back to zero for whatever test runs next in the
  // process.
  ~vc_handler_test() override {
    active_ghcb = nullptr;
    guest_encryption_status = 0;
    ghcb_protocol_version = 0;
    cpu_features = {};
    cpuid_table_copy = {};
  }

  // The instruction at RIP, padded with NOPs past the decoder's 15 bytes.
  void instruction(std::initializer_list<uint8_t> bytes) {
    code.fill(0x90);
    std::copy(bytes.begin(), bytes.end(), code.begin());
    frame.rip = reinterpret_cast<uintptr_t>(code.data());
  }
  // The instruction's length once it is complete, or 0 while a string instruction has elements
  // left and must run again.
  uint64_t advanced() const { return frame.rip - reinterpret_cast<uintptr_t>(code.data()); }
  uint8_t* shared_buffer() { return decompressor_ghcb + SHARED_BUFFER; }

  // The hypervisor answers every exit with these fields, the only ones its answer marks valid,
  // and the result: info1 = 2 for a hypervisor error, info1 = 1 with a #GP to forward.
  void answer_with(std::map<uint32_t, uint64_t> fields, int result = GHCB_RESULT_SUCCESS) {
    answer = [fields, result](uint8_t* page) {
      // Without this, the validity bits of the request would remain and a field missing from the
      // answer could pass as supplied.
      std::memset(page + 0x3f0, 0, 16);
      for (auto [offset, value] : fields)
        put(page, offset, value);
      uint64_t info1 = result == GHCB_RESULT_SUCCESS ? 0 : result == GHCB_RESULT_HYPERVISOR_ERROR ? 2 : 1;
      // An event in the SVM injection format: bit 31 marks it valid, type 3 in bits 8 to 10 is an
      // exception and 13 is the vector of #GP, which gives 0x8000030d.
      uint64_t info2 = (1u << 31) | (3u << 8) | 13;
      std::memcpy(page + 0x398, &info1, 8);
      if (result == GHCB_RESULT_FORWARD_EXCEPTION)
        std::memcpy(page + 0x3a0, &info2, 8);
    };
  }

  // A CPUID table of one leaf, so that the table answers it.
  void table_with(uint32_t leaf, std::array<uint32_t, 4> values) {
    // A count of 1 makes the first entry live; the constructor's empty table has a count of 0, so
    // the tests that keep it get no answer from a table.
    cpuid_table_copy.count = 1;
    cpuid_value_entry& e = cpuid_table_copy.entries[0];
    e.leaf = leaf;
    e.subleaf = 0;
    e.eax = values[0];
    e.ebx = values[1];
    e.ecx = values[2];
    e.edx = values[3];
    cpuid_extended_limit = 0x80000008;
  }
};

// ---- Port I/O ----------------------------------------------------------------------------------

struct io_case {
  const char* name;
  std::vector<uint8_t> bytes;
  uint64_t rax, rdx;
  // Expected exit information: the port in bits 16 to 31, with direction, data size and address
  // size below. Port 0x3f8 gives 0x03f80000.
  uint64_t info1;
  uint64_t sent_rax;    // GHCB rax of the request
  uint64_t answer_rax;  // the hypervisor's rax (for IN)
  uint64_t result_rax;  // RAX afterwards
  uint64_t length;
};

constexpr uint64_t A64 = IOIO_ADDRESS_64, A32 = IOIO_ADDRESS_32;

// Stray upper bits make a missing mask show: a 32-bit OUT of 0xaa12345678 must send 0x12345678,
// and an 8-bit IN answered with 0x1234 must leave exactly 0x34 in RAX. Rows with an immediate port
// hold a different number in RDX, such as 0xffff beside port 0x80.
const io_case IO_CASES[] = {
    {"out dx, al", {0xee}, 0x41, 0x3f8, 0x03f80000 | IOIO_DATA_8 | A64, 0x41, 0, 0x41, 1},
    {"out dx, al masks rax",
     {0xee},
     0xffffffffffff1241,
     0x3f8,
     0x03f80000 | IOIO_DATA_8 | A64,
     0x41,
     0,
     0xffffffffffff1241,
     1},
    {"out dx, ax", {0x66, 0xef}, 0x12345678, 0x1f0, 0x01f00000 | IOIO_DATA_16 | A64, 0x5678, 0, 0x12345678, 2},
    {"out dx, eax", {0xef}, 0xaa12345678, 0xcf8, 0x0cf80000 | IOIO_DATA_32 | A64, 0x12345678, 0, 0xaa12345678, 1},
    // The immediate port is its byte, 0x80 and not the sign extension 0xff80.
    {"out 0x80, al", {0xe6, 0x80}, 0x55, 0xffff, 0x00800000 | IOIO_DATA_8 | A64, 0x55, 0, 0x55, 2},
    {"out 0xf0, eax", {0xe7, 0xf0}, 0x1, 0, 0x00f00000 | IOIO_DATA_32 | A64, 0x1, 0, 0x1, 2},
    {"in al, 0xfe", {0xe4, 0xfe}, 0xffffffffffffffff, 0, 0x00fe0000 | IOIO_IN | IOIO_DATA_8 | A64, 0, 0x1234, 0x34, 2},
    {"in ax, 0x71", {0x66, 0xe5, 0x71}, 0, 0, 0x00710000 | IOIO_IN | IOIO_DATA_16 | A64, 0, 0xabcdef, 0xcdef, 3},
    {"in al, dx", {0xec}, 0, 0x3fd, 0x03fd0000 | IOIO_IN | IOIO_DATA_8 | A64, 0, 0x60, 0x60, 1},
    {"in eax, dx",
     {0xed},
     0xff00000000,
     0xcfc,
     0x0cfc0000 | IOIO_IN | IOIO_DATA_32 | A64,
     0,
     0xffffffff12345678,
     0x12345678,
     1},
    {"in ax, dx with 32-bit addressing",
     {0x67, 0x66, 0xed},
     0,
     0x10,
     0x00100000 | IOIO_IN | IOIO_DATA_16 | A32,
     0,
     0x2,
     0x2,
     3},
};

class vc_io_test : public vc_handler_test, public ::testing::WithParamInterface<io_case> {};

TEST_P(vc_io_test, sends_the_exit_information_and_completes_the_instruction) {
  const io_case& c = GetParam();
  code.fill(0x90);
  std::copy(c.bytes.begin(), c.bytes.end(), code.begin());
  frame.rip = reinterpret_cast<uintptr_t>(code.data());
  frame.rax = c.rax;
  frame.rdx = c.rdx;
  // OUT rows answer with rax 0 but expect the old RAX, so copying the answer back for an OUT would
  // fail the test.
  answer_with({{RAX, c.answer_rax}});
  on_vc_exception(&frame, SVM_EXIT_IOIO);
  ASSERT_EQ(requests.size(), 1u);
  const ghcb_request& r = requests[0];
  EXPECT_EQ(r.exit_code, SVM_EXIT_IOIO);
  EXPECT_EQ(r.info1, c.info1);
  EXPECT_EQ(r.info2, 0u);
  EXPECT_TRUE(r.valid(RAX));
  EXPECT_EQ(r.field(RAX), c.sent_rax);
  EXPECT_EQ(frame.rax, c.result_rax);
  EXPECT_EQ(advanced(), c.length);
}

INSTANTIATE_TEST_SUITE_P(opcodes, vc_io_test, ::testing::ValuesIn(IO_CASES), [](const auto& info) {
  // Test names may hold only letters, digits and underscores, so "out dx, al" becomes out_dx__al.
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)))
      ch = '_';
  return name;
});

// One exit carries at most 2032 bytes here, so 5000 go out as 2032, 2032 and 936. Each call
// handles one chunk and leaves RIP in place while RCX is not 0; the repeated calls stand for the
// processor running the instruction again.
TEST_F(vc_handler_test, rep_outsb_moves_the_shared_buffer_a_chunk_at_a_time) {
  std::vector<uint8_t> data(5000);
  // The pattern repeats every 256 bytes and 2032 is not a multiple of 256, so a chunk sent twice
  // or out of order does not match.
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<uint8_t>(i * 7);
  instruction({0xf3, 0x6e});
  frame.rsi = reinterpret_cast<uintptr_t>(data.data());
  frame.rcx = 5000;
  frame.rdx = 0x3f8;
  std::vector<uint8_t> sent;
  answer = [&](uint8_t*) {
    const ghcb_request& r = requests.back();
    EXPECT_TRUE(r.valid(SCRATCH));
    EXPECT_EQ(r.field(SCRATCH), reinterpret_cast<uintptr_t>(decompressor_ghcb) + SHARED_BUFFER);
    sent.insert(sent.end(), r.page.begin() + SHARED_BUFFER, r.page.begin() + SHARED_BUFFER + r.info2);
  };
  const uint64_t info =
      0x03f80000 | IOIO_STRING | IOIO_REP | IOIO_DATA_8 | A64 | (IOIO_SEGMENT_DS << IOIO_SEGMENT_SHIFT);

  on_vc_exception(&frame, SVM_EXIT_IOIO);
  EXPECT_EQ(advanced(), 0u);
  EXPECT_EQ(frame.rcx, 2968u);
  on_vc_exception(&frame, SVM_EXIT_IOIO);
  EXPECT_EQ(advanced(), 0u);
  EXPECT_EQ(frame.rcx, 936u);
  on_vc_exception(&frame, SVM_EXIT_IOIO);
  EXPECT_EQ(advanced(), 2u);
  EXPECT_EQ(frame.rcx, 0u);

  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].info2, 2032u);
  EXPECT_EQ(requests[1].info2, 2032u);
  EXPECT_EQ(requests[2].info2, 936u);
  for (const ghcb_request& r : requests)
    EXPECT_EQ(r.info1, info);
  EXPECT_EQ(sent, data);
  EXPECT_EQ(frame.rsi, reinterpret_cast<uintptr_t>(data.data()) + 5000);
}

// The count in info2 is 3 elements, not 6 bytes. With the direction flag set, the first word goes
// to memory[3], the next to memory[2] and the last to memory[1]; memory[0] must stay 0, and RDI
// ends there, 6 bytes lower.
TEST_F(vc_handler_test, rep_insw_backwards_fills_downwards_from_rdi) {
  std::array<uint16_t, 4> memory{};
  instruction({0x66, 0xf3, 0x6d});
  frame.rdi = reinterpret_cast<uintptr_t>(&memory[3]);
  frame.rcx = 3;
  frame.rdx = 0x1f0;
  frame.rflags = RFLAGS_DIRECTION;
  answer = [](uint8_t* page) {
    const uint16_t words[] = {0x1111, 0x2222, 0x3333};
    std::memcpy(page + SHARED_BUFFER, words, sizeof(words));
  };
  on_vc_exception(&frame, SVM_EXIT_IOIO);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].info1, 0x01f00000 | IOIO_IN | IOIO_STRING | IOIO_REP | IOIO_DATA_16 | A64);
  EXPECT_EQ(requests[0].info2, 3u);
  EXPECT_EQ(memory, (std::array<uint16_t, 4>{0, 0x3333, 0x2222, 0x1111}));
  EXPECT_EQ(frame.rdi, reinterpret_cast<uintptr_t>(&memory[0]));
  EXPECT_EQ(frame.rcx, 0u);
  EXPECT_EQ(advanced(), 3u);
}

// No answer is set, since the default success is enough for an output. Without REP the count sent
// is 1 and RCX is no counter, so its 77 must survive.
TEST_F(vc_handler_test, outsd_without_rep_moves_one_element_and_keeps_rcx) {
  uint32_t value = 0xcafef00d;
  instruction({0x6f});
  frame.rsi = reinterpret_cast<uintptr_t>(&value);
  frame.rcx = 77;
  frame.rdx = 0xcfc;
  on_vc_exception(&frame, SVM_EXIT_IOIO);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].info1, 0x0cfc0000 | IOIO_STRING | IOIO_DATA_32 | A64 | (IOIO_SEGMENT_DS << IOIO_SEGMENT_SHIFT));
  EXPECT_EQ(requests[0].info2, 1u);
  uint32_t sent;
  std::memcpy(&sent, requests[0].page.data() + SHARED_BUFFER, 4);
  EXPECT_EQ(sent, value);
  EXPECT_EQ(frame.rsi, reinterpret_cast<uintptr_t>(&value) + 4);
  EXPECT_EQ(frame.rcx, 77u);
  EXPECT_EQ(advanced(), 1u);
}

// With 32-bit addressing the count is ECX: the bits above it neither count nor survive the update.
TEST_F(vc_handler_test, rep_count_follows_the_address_size) {
  std::array<uint8_t, 3> memory{};
  instruction({0x67, 0xf3, 0x6c});
  frame.rdi = reinterpret_cast<uintptr_t>(memory.data());
  frame.rcx = 0xdead00000003;
  frame.rdx = 0x60;
  on_vc_exception(&frame, SVM_EXIT_IOIO);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].info1, 0x00600000 | IOIO_IN | IOIO_STRING | IOIO_REP | IOIO_DATA_8 | A32);
  EXPECT_EQ(requests[0].info2, 3u);
  EXPECT_EQ(frame.rcx, 0u);
  EXPECT_EQ(advanced(), 3u);
}

// A REP with a count of 0 is complete at once: RIP must pass the instruction, or the processor
// would run it again without end.
TEST_F(vc_handler_test, rep_with_zero_count_moves_nothing) {
  instruction({0xf3, 0x6e});
  frame.rcx = 0;
  on_vc_exception(&frame, SVM_EXIT_IOIO);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(advanced(), 2u);
}

// Goes through vc_entry and back to the trap site, unlike the tests that call the handler
// directly. RAX starts as 0x1234, so 0x5a shows that the answer came back through the saved
// registers and replaced it whole.
TEST_F(vc_handler_test, the_entry_stub_resumes_after_the_emulated_instruction_with_its_result) {
  answer_with({{RAX, 0x5a}});
  EXPECT_EQ(vc_raise_in_al_dx(SVM_EXIT_IOIO, 0x1234, 0x3fd), 0x5au);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].info1, 0x03fd0000 | IOIO_IN | IOIO_DATA_8 | A64);
}

// ---- CPUID -------------------------------------------------------------------------------------

TEST_F(vc_handler_test, cpuid_without_table_asks_the_hypervisor_through_the_ghcb) {
  instruction({0x0f, 0xa2});
  frame.rax = 0xffffffff80000000;  // the upper half is not part of the leaf
  frame.rcx = 0;
  answer_with({{RAX, 0x100000008000001e}, {RBX, 2}, {RCX, 3}, {RDX, 4}});
  on_vc_exception(&frame, SVM_EXIT_CPUID);
  ASSERT_EQ(requests.size(), 1u);
  const ghcb_request& r = requests[0];
  EXPECT_EQ(r.exit_code, SVM_EXIT_CPUID);
  EXPECT_EQ(r.info1, 0u);
  EXPECT_EQ(r.info2, 0u);
  EXPECT_EQ(r.field(RAX), 0xffffffff80000000);
  EXPECT_TRUE(r.valid(RCX));
  EXPECT_TRUE(r.valid(XCR0));
  // With CR4.OSXSAVE clear XGETBV would fault, so the handler must send 1, the value XCR0 has
  // after reset.
  EXPECT_EQ(r.field(XCR0), 1u);  // XSAVE is off
  EXPECT_FALSE(r.valid(XSS));
  // The full stage passes a low extended maximum through and keeps the 64-bit values.
  EXPECT_EQ(frame.rax, 0x100000008000001e);
  EXPECT_EQ(frame.rbx, 2u);
  EXPECT_EQ(frame.rcx, 3u);
  EXPECT_EQ(frame.rdx, 4u);
  EXPECT_EQ(advanced(), 2u);
}

// XCR0 can be read once CR4.OSXSAVE is set, and XSS is sent because the feature record, already
// marked as probed, has the shadow stack bit. The values 0x207 and 0x1800 show that both come from
// the simulated registers.
TEST_F(vc_handler_test, cpuid_xsave_leaf_sends_xcr0_and_xss_from_what_is_known) {
  cpu.cr4 |= CR4_OSXSAVE;
  cpu.xcrs[0] = 0x207;
  cpu.msrs[IA32_XSS_MSR] = 0x1800;
  cpu_features.probed = 1;
  cpu_features.words[16] = 1u << 7;
  instruction({0x0f, 0xa2});
  frame.rax = 0xd;
  frame.rcx = 1;
  answer_with({{RAX, 1}, {RBX, 2}, {RCX, 3}, {RDX, 4}});
  on_vc_exception(&frame, SVM_EXIT_CPUID);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].field(XCR0), 0x207u);
  EXPECT_TRUE(requests[0].valid(XSS));
  EXPECT_EQ(requests[0].field(XSS), 0x1800u);
}

// A CPUID inside the handler would raise #VC again: shadow stacks the CPU has but the feature
// record does not hold yet are not looked up (an IA32_XSS read would end the test).
TEST_F(vc_handler_test, cpuid_handler_never_probes_features) {
  cpu.cpuid_leaves[{7, 0}] = {0, 0, 1u << 7, 0};
  instruction({0x0f, 0xa2});
  frame.rax = 0xd;
  frame.rcx = 1;
  answer_with({{RAX, 1}, {RBX, 2}, {RCX, 3}, {RDX, 4}});
  on_vc_exception(&frame, SVM_EXIT_CPUID);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].valid(XSS));
  EXPECT_EQ(cpu_features.probed, 0);
}

// RAX and RBX begin with their upper halves set: the lookup must use the low 32 bits of RAX, and
// the table's values must replace whole registers.
TEST_F(vc_handler_test, cpuid_from_the_table_needs_no_exchange) {
  table_with(0x80000008, {0xa, 0xb, 0xc, 0xd});
  instruction({0x0f, 0xa2});
  frame.rax = 0xffffffff80000008;
  frame.rbx = 0xffffffffffffffff;
  on_vc_exception(&frame, SVM_EXIT_CPUID);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(frame.rax, 0xau);
  EXPECT_EQ(frame.rbx, 0xbu);
  EXPECT_EQ(frame.rcx, 0xcu);
  EXPECT_EQ(frame.rdx, 0xdu);
  EXPECT_EQ(advanced(), 2u);
}

// Called directly, this path fills a leaf record, so an rdx of 0x100000001 becomes 1, where the
// exception path keeps all 64 bits.
TEST_F(vc_handler_test, cpuid_through_ghcb_stores_the_low_halves) {
  vc_emulation_context context{};
  vc_ghcb_query_context query{decompressor_ghcb, &context};
  vc_cpuid_leaf leaf{0x8000001f, 0, 0, 0, 0, 0};
  answer_with({{RAX, 0xff0000000000000f}, {RBX, 0x33}, {RCX, 0x1fd}, {RDX, 0x100000001}});
  cpuid_through_ghcb(&query, &leaf);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].exit_code, SVM_EXIT_CPUID);
  EXPECT_EQ(requests[0].field(RAX), 0x8000001fu);
  EXPECT_EQ(requests[0].field(RCX), 0u);
  EXPECT_TRUE(requests[0].valid(XCR0));
  EXPECT_EQ(leaf.eax, 0xfu);
  EXPECT_EQ(leaf.ebx, 0x33u);
  EXPECT_EQ(leaf.ecx, 0x1fdu);
  EXPECT_EQ(leaf.edx, 1u);
}

TEST_F(vc_handler_test, cpuid_through_ghcb_failures_terminate_with_the_cpuid_reason) {
  vc_emulation_context context{};
  vc_ghcb_query_context query{decompressor_ghcb, &context};
  vc_cpuid_leaf leaf{1, 0, 0, 0, 0, 0};
  answer_with({{RAX, 1}, {RBX, 2}, {RCX, 3}});  // no rdx
  // EXPECT_EXIT makes the call in a child process, so the page and the leaf stay untouched here
  // and the second check starts from the same state.
  EXPECT_EXIT(cpuid_through_ghcb(&query, &leaf), ::testing::ExitedWithCode(TERMINATED_EXIT), "terminate set=1 code=5");
  answer_with({{RAX, 1}, {RBX, 2}, {RCX, 3}, {RDX, 4}}, GHCB_RESULT_HYPERVISOR_ERROR);
  EXPECT_EXIT(cpuid_through_ghcb(&query, &leaf), ::testing::ExitedWithCode(TERMINATED_EXIT), "terminate set=1 code=5");
}

// ---- RDTSC and RDTSCP --------------------------------------------------------------------------

TEST_F(vc_handler_test, rdtsc_and_rdtscp_take_the_hypervisor_values) {
  answer_with({{RAX, 0x11}, {RDX, 0x22}, {RCX, 0x33}});
  instruction({0x0f, 0x31});
  on_vc_exception(&frame, SVM_EXIT_RDTSC);
  EXPECT_EQ(frame.rax, 0x11u);
  EXPECT_EQ(frame.rdx, 0x22u);
  // The answer offers rcx too, but RDTSC does not write RCX, so it must be ignored.
  EXPECT_EQ(frame.rcx, 0u);
  EXPECT_EQ(advanced(), 2u);

  // Cleared so that the old 0x11 and 0x22 cannot pass for the second result; instruction() must
  // follow, as it sets RIP in the new frame.
  frame = {};
  instruction({0x0f, 0x01, 0xf9});
  on_vc_exception(&frame, SVM_EXIT_RDTSCP);
  EXPECT_EQ(frame.rax, 0x11u);
  EXPECT_EQ(frame.rdx, 0x22u);
  EXPECT_EQ(frame.rcx, 0x33u);
  EXPECT_EQ(advanced(), 3u);

  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].exit_code, SVM_EXIT_RDTSC);
  EXPECT_EQ(requests[1].exit_code, SVM_EXIT_RDTSCP);
  for (const ghcb_request& r : requests) {
    EXPECT_EQ(r.info1, 0u);
    EXPECT_EQ(r.info2, 0u);
  }
}

TEST_F(vc_handler_test, each_exception_starts_from_a_cleared_request) {
  // RDTSC has no use for XSS, so this stale validity bit stays in the request unless the handler
  // clears the bitmap first.
  put(decompressor_ghcb, XSS, 0x99);  // left over from an earlier exit
  answer_with({{RAX, 1}, {RDX, 2}});
  instruction({0x0f, 0x31});
  on_vc_exception(&frame, SVM_EXIT_RDTSC);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].valid(XSS));
  EXPECT_EQ(requests[0].field(0x390), SVM_EXIT_RDTSC);
}

// ---- Failures ----------------------------------------------------------------------------------

struct failure_case {
  const char* name;
  std::vector<uint8_t> bytes;
  uint64_t exit_code;
  // Runs after the default answer is installed and may replace it or change the globals; null when
  // the bytes and exit code are enough to fail.
  std::function<void(vc_handler_test&)> arrange;
};

class vc_failure_test : public vc_handler_test, public ::testing::WithParamInterface<failure_case> {};

TEST_P(vc_failure_test, terminates) {
  const failure_case& c = GetParam();
  code.fill(0x90);
  std::copy(c.bytes.begin(), c.bytes.end(), code.begin());
  frame.rip = reinterpret_cast<uintptr_t>(code.data());
  // Supplies all four registers, so that a row without its own answer does not fail merely for a
  // missing field.
  answer_with({{RAX, 1}, {RBX, 2}, {RCX, 3}, {RDX, 4}});
  if (c.arrange)
    c.arrange(*this);
  EXPECT_EXIT(on_vc_exception(&frame, c.exit_code), ::testing::ExitedWithCode(TERMINATED_EXIT), TERMINATED_0_0);
}

// The first rows use an exit that is not emulated or bytes that do not fit it: 0f 01 f8 is SWAPGS,
// one byte away from RDTSCP's 0f 01 f9. From rdtscp_under_secure_tsc on, the bytes match and the
// encryption status or the answer causes the failure.
const failure_case FAILURE_CASES[] = {
    {"msr_access_is_not_emulated", {0x0f, 0x32}, SVM_EXIT_MSR, nullptr},
    {"ioio_on_a_non_io_instruction", {0x90}, SVM_EXIT_IOIO, nullptr},
    {"ioio_on_a_two_byte_opcode", {0x0f, 0xa2}, SVM_EXIT_IOIO, nullptr},
    {"cpuid_exit_on_other_bytes", {0x0f, 0x31}, SVM_EXIT_CPUID, nullptr},
    {"rdtsc_exit_on_other_bytes", {0x0f, 0xa2}, SVM_EXIT_RDTSC, nullptr},
    {"rdtscp_exit_on_another_group_member", {0x0f, 0x01, 0xf8}, SVM_EXIT_RDTSCP, nullptr},
    {"intercepted_exception", {0x0f, 0xa2}, 0x4d, nullptr},
    {"undecodable_instruction", {0x0f, 0x0b}, SVM_EXIT_CPUID, nullptr},
    {"rdtscp_under_secure_tsc",
     {0x0f, 0x01, 0xf9},
     SVM_EXIT_RDTSCP,
     [](vc_handler_test&) { guest_encryption_status |= SEV_STATUS_SECURE_TSC_BIT; }},
    {"rdtsc_answer_without_rdx",
     {0x0f, 0x31},
     SVM_EXIT_RDTSC,
     [](vc_handler_test& t) {
       t.answer_with({{RAX, 1}});
     }},
    {"rdtscp_answer_without_rcx",
     {0x0f, 0x01, 0xf9},
     SVM_EXIT_RDTSCP,
     [](vc_handler_test& t) {
       t.answer_with({{RAX, 1}, {RDX, 2}});
     }},
    {"in_answer_without_rax", {0xec}, SVM_EXIT_IOIO, [](vc_handler_test& t) { t.answer_with({}); }},
    {"cpuid_answer_without_rbx",
     {0x0f, 0xa2},
     SVM_EXIT_CPUID,
     [](vc_handler_test& t) {
       t.answer_with({{RAX, 1}, {RCX, 3}, {RDX, 4}});
     }},
    {"hypervisor_error",
     {0xee},
     SVM_EXIT_IOIO,
     [](vc_handler_test& t) { t.answer_with({}, GHCB_RESULT_HYPERVISOR_ERROR); }},
    {"exception_to_forward",
     {0x0f, 0x31},
     SVM_EXIT_RDTSC,
     [](vc_handler_test& t) {
       t.answer_with({{RAX, 1}, {RDX, 2}}, GHCB_RESULT_FORWARD_EXCEPTION);
     }},
    // Under SEV-SNP only the CPUID table is trusted.
    {"snp_cpuid_without_table",
     {0x0f, 0xa2},
     SVM_EXIT_CPUID,
     [](vc_handler_test&) { guest_encryption_status |= SEV_STATUS_SNP; }},
};

INSTANTIATE_TEST_SUITE_P(cases, vc_failure_test, ::testing::ValuesIn(FAILURE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The early stage ---------------------------------------------------------------------------

TEST_F(vc_handler_test, early_stage_answers_cpuid_over_the_msr_protocol) {
  active_ghcb = nullptr;
  cpu.cpuid_leaves[{0x8000001f, 0}] = {0x1000f, 0x16f, 0x1fd, 0};
  instruction({0x0f, 0xa2});
  frame.rax = 0xffffffff8000001f;
  // All ones show that each 32-bit answer also clears the upper half. RCX is no valid subleaf
  // here, yet the leaf must still be found under subleaf 0.
  frame.rbx = frame.rcx = frame.rdx = 0xffffffffffffffff;
  on_early_vc_exception(&frame, SVM_EXIT_CPUID);
  EXPECT_EQ(frame.rax, 0x1000fu);
  EXPECT_EQ(frame.rbx, 0x16fu);
  EXPECT_EQ(frame.rcx, 0x1fdu);
  EXPECT_EQ(frame.rdx, 0u);
  EXPECT_EQ(advanced(), 2u);
  // Four MSR protocol requests, no GHCB exit.
  EXPECT_EQ(machine.requests.size(), 4u);
  EXPECT_TRUE(requests.empty());
}

TEST_F(vc_handler_test, early_stage_takes_the_table_answer) {
  table_with(0x80000008, {1, 2, 3, 4});
  instruction({0x0f, 0xa2});
  frame.rax = 0x80000008;
  on_early_vc_exception(&frame, SVM_EXIT_CPUID);
  EXPECT_EQ(frame.rax, 1u);
  EXPECT_EQ(frame.rdx, 4u);
  EXPECT_EQ(advanced(), 2u);
}

struct early_failure_case {
  const char* name;
  std::vector<uint8_t> bytes;
  uint64_t exit_code;
  uint32_t leaf;
  // CPUID answers by leaf, with subleaf 0 implied, in the order eax, ebx, ecx, edx. An empty map
  // makes CPUID requests fail instead.
  std::map<uint32_t, std::array<uint32_t, 4>> answers;
  uint64_t status;
};

class vc_early_failure_test : public vc_handler_test, public ::testing::WithParamInterface<early_failure_case> {};

TEST_P(vc_early_failure_test, terminates) {
  const early_failure_case& c = GetParam();
  code.fill(0x90);
  std::copy(c.bytes.begin(), c.bytes.end(), code.begin());
  frame.rip = reinterpret_cast<uintptr_t>(code.data());
  frame.rax = c.leaf;
  for (const auto& [leaf, values] : c.answers)
    cpu.cpuid_leaves[{leaf, 0}] = {values[0], values[1], values[2], values[3]};
  if (c.answers.empty())  // the hypervisor refuses CPUID requests
    machine.inject_msr = [](uint64_t request) -> std::optional<uint64_t> {
      return (request & 0xfff) == 0x004 ? std::optional<uint64_t>(0xfff) : std::nullopt;
    };
  guest_encryption_status = c.status;
  EXPECT_EXIT(on_early_vc_exception(&frame, c.exit_code), ::testing::ExitedWithCode(TERMINATED_EXIT), TERMINATED_0_0);
}

constexpr uint64_t ES = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;

// A highest extended leaf of 0x8000001e lies below 0x8000001f, the leaf that describes SEV, so the
// early stage must stop where the full handler carries on. In sev_leaf_without_sev eax is 0x1,
// which leaves bit 1, the SEV bit, clear. The last row has an answer ready for leaf 1, but under
// SNP it must not be used.
const early_failure_case EARLY_FAILURE_CASES[] = {
    {"low_extended_maximum", {0x0f, 0xa2}, SVM_EXIT_CPUID, 0x80000000, {{0x80000000, {0x8000001e, 0, 0, 0}}}, ES},
    {"sev_leaf_without_sev", {0x0f, 0xa2}, SVM_EXIT_CPUID, 0x8000001f, {{0x8000001f, {0x1, 0x2f, 0, 0}}}, ES},
    {"msr_protocol_failure", {0x0f, 0xa2}, SVM_EXIT_CPUID, 1, {}, ES},
    {"not_cpuid", {0x0f, 0x31}, SVM_EXIT_CPUID, 1, {{1, {1, 2, 3, 4}}}, ES},
    {"not_a_cpuid_exit", {0x0f, 0xa2}, SVM_EXIT_RDTSC, 1, {{1, {1, 2, 3, 4}}}, ES},
    {"snp_without_table", {0x0f, 0xa2}, SVM_EXIT_CPUID, 1, {{1, {1, 2, 3, 4}}}, ES | SEV_STATUS_SNP},
};

INSTANTIATE_TEST_SUITE_P(cases, vc_early_failure_test, ::testing::ValuesIn(EARLY_FAILURE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
