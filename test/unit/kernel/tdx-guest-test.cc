/*
 * Tests the decompressor's TDX guest code against a simulated TDX module: detection through CPUID,
 * port I/O forwarded to the host, and acceptance of memory. The fixture makes the simulated CPU a
 * trust domain but leaves the native port functions installed, so port helpers go through the
 * module only once a test has called detect_tdx_guest(). The module records its calls with their
 * registers, which lets a test compare both what the host received and how the request was
 * encoded.
 */
#include "kernel/decompressor/tdx-guest.h"

#include <string>
#include <vector>

#include "kernel/decompressor/console.h"
#include "kernel/decompressor/decompressor-state.h"
#include "test/sim-cpu/tdx-module.h"
#include "test/unit/kernel/kernel-test-env.h"

namespace {

constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1024 * KIB;
constexpr uint64_t GIB = 1024 * MIB;

class tdx_guest : public kernel_test {
 protected:
  sim_tdx_module module;

  tdx_guest() {
    make_trust_domain(cpu);
    port_access_install_native();
  }
  std::string host_serial_text() const {
    std::string text;
    // One-byte writes to COM1 itself are the characters sent; writes to other UART registers or of
    // another width are left out.
    for (const port_write& w : module.port_writes)
      if (w.port == COM1 && w.width == 1)
        text.push_back(static_cast<char>(w.value));
    return text;
  }
};

TEST_F(tdx_guest, detection_needs_the_exact_signature) {
  struct signature_case {
    const char* name;
    cpuid_result leaf;
    bool trust_domain;
  };
  // The leaf's fields run EAX, EBX, ECX, EDX, but the signature is spelled in the order EBX, EDX,
  // ECX: 0x65746e49 is "Inte", 0x5844546c is "lTDX" and 0x20202020 the four spaces, low byte
  // first.
  const signature_case cases[] = {
      {"IntelTDX and four spaces", {0, 0x65746e49, 0x20202020, 0x5844546c}, true},
      {"trailing NUL bytes", {0, 0x65746e49, 0, 0x5844546c}, false},
      {"EDX and ECX swapped", {0, 0x65746e49, 0x5844546c, 0x20202020}, false},
      {"no leaf 0x21", {0, 0, 0, 0}, false},
  };
  for (const signature_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case installs the TDX port functions, so without this reset a later negative case
    // would still find them.
    port_access_install_native();
    cpu.cpuid_leaves[{CPUID_TDX_LEAF, 0}] = c.leaf;
    detect_tdx_guest();
    EXPECT_EQ(cpuid_reports_trust_domain(), c.trust_domain);
    EXPECT_EQ(decompressor_state.port_access_table.read_byte == tdx_read_port_byte, c.trust_domain);
    EXPECT_EQ(decompressor_state.port_access_table.write_byte == tdx_write_port_byte, c.trust_domain);
    EXPECT_EQ(decompressor_state.port_access_table.write_word == tdx_write_port_word, c.trust_domain);
    if (!c.trust_domain)
      EXPECT_EQ(decompressor_state.port_access_table.read_byte, native_read_byte);
  }
  // CPUID alone decides, so detection must not have called the module.
  EXPECT_TRUE(module.calls.empty());
}

TEST_F(tdx_guest, port_io_goes_to_the_host_with_the_port_io_registers) {
  detect_tdx_guest();
  module.port_value[0x71] = 0x42;
  EXPECT_EQ(port_read_byte(0x71), 0x42);
  port_write_byte(0x8f, 0x70);
  port_write_word(0x1234, 0x4d0);

  EXPECT_TRUE(cpu.writes.empty());
  EXPECT_TRUE(cpu.port_reads.empty());
  EXPECT_EQ(module.port_writes, (std::vector<port_write>{{0x70, 0x8f, 1}, {0x4d0, 0x1234, 2}}));
  ASSERT_EQ(module.calls.size(), 3u);
  struct expected_call {
    uint64_t size, direction, port, value;
  };
  // Size in bytes, direction (0 reads, 1 writes), port and value. The word write above thus
  // becomes {2, 1, 0x4d0, 0x1234}, and a read passes 0 as its value.
  const expected_call expected[] = {{1, 0, 0x71, 0}, {1, 1, 0x70, 0x8f}, {2, 1, 0x4d0, 0x1234}};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const tdvmcall_regs& r = module.calls[i].regs;
    EXPECT_EQ(module.calls[i].leaf, TDCALL_VP_VMCALL);
    EXPECT_EQ(r.rcx, TDVMCALL_EXPOSED_REGISTERS);
    EXPECT_EQ(r.r10, 0u);
    EXPECT_EQ(r.r11, TDVMCALL_PORT_IO);
    EXPECT_EQ(r.r12, expected[i].size);
    EXPECT_EQ(r.r13, expected[i].direction);
    EXPECT_EQ(r.r14, expected[i].port);
    EXPECT_EQ(r.r15, expected[i].value);
    // The OR is zero only if each of these registers is zero, so no leftover guest value sits in a
    // register the request does not use.
    EXPECT_EQ(r.rdx | r.r8 | r.r9 | r.rbx | r.rdi | r.rsi, 0u);
  }
}

TEST_F(tdx_guest, a_refused_read_gives_0xff_and_the_serial_console_sees_the_transmitter_ready) {
  detect_tdx_guest();
  module.refuse_all_ports = true;
  EXPECT_EQ(tdx_read_port_byte(0x71), 0xff);
  tdx_write_port_byte(1, 0x80);  // dropped without a report
  EXPECT_TRUE(module.port_writes.empty());

  module.refuse_all_ports = false;
  // A refused read of the line status gives 0xff, which has the transmitter-ready bit set. The
  // console therefore sends at once instead of waiting, which the pause count of 0 below confirms.
  module.refused_ports = {COM1 + UART_LINE_STATUS};
  decompressor_state.early_console_state.serial_port = COM1;
  console_print("ok\n");
  EXPECT_EQ(host_serial_text(), "ok\r\n");
  EXPECT_EQ(cpu.pauses, 0u);
}

TEST_F(tdx_guest, a_failing_module_under_a_forwarded_call_halts) {
  use_mirrored_serial();
  // This fails the module call itself, unlike refuse_all_ports, where the host declines an access
  // and the guest carries on.
  module.vmcall_status = SIM_TDX_OPERAND_INVALID;
  // With the console still native, the message reaches the serial port.
  EXPECT_EXIT(tdx_read_port_byte(0x71), ::testing::ExitedWithCode(SIM_HALT_EXIT), "TDVMCALL failed. TDX module bug\\?");
  // With the console through the module too, the message cannot be sent: the halt is silent
  // rather than failing again inside its own message.
  detect_tdx_guest();
  // EXPECT_EXIT runs the statement in a child process and matches its stderr; the pattern requires
  // that to be empty.
  EXPECT_EXIT(tdx_write_port_byte(0x41, 0x80), ::testing::ExitedWithCode(SIM_HALT_EXIT), "^$");
}

// For a false result, calls must be the complete list, since the loop then compares the counts
// too; for a true result it may be just the beginning.
struct acceptance_case {
  const char* name;
  uint64_t start, end;
  std::vector<std::pair<uint64_t, uint64_t>> refused;  // (address, level)
  std::vector<sim_tdx_acceptance> calls;               // the first calls, for a case that makes many
  bool result;
};

TEST_F(tdx_guest, acceptance_takes_the_largest_pages_and_falls_back_on_refusal) {
  // A level is passed over when less than its size is left: with 2 MiB + 4 KiB to go at 1 GiB, the
  // calls are one 2 MiB page and then one 4 KiB page. With 10 KiB to go at 4 MiB, two 4 KiB pages
  // are accepted, and the 2 KiB left fit no page, so the result is false.
  const acceptance_case cases[] = {
      {"empty range", 2 * MIB, 2 * MIB, {}, {}, true},
      {"less than 1 GiB left at 1 GiB",
       GIB,
       GIB + 2 * MIB + 4 * KIB,
       {},
       {{GIB, TDX_PAGE_LEVEL_2M, true}, {GIB + 2 * MIB, TDX_PAGE_LEVEL_4K, true}},
       true},
      {"a whole 1 GiB page", GIB, 2 * GIB, {}, {{GIB, TDX_PAGE_LEVEL_1G, true}}, true},
      {"1 GiB refused, then 2 MiB refused, then 4 KiB pages",
       GIB,
       GIB + GIB,
       {{GIB, TDX_PAGE_LEVEL_1G}, {GIB, TDX_PAGE_LEVEL_2M}},
       {{GIB, TDX_PAGE_LEVEL_1G, false}, {GIB, TDX_PAGE_LEVEL_2M, false}, {GIB, TDX_PAGE_LEVEL_4K, true}},
       true},
      {"ending 2 KiB past a page",
       4 * MIB,
       4 * MIB + 8 * KIB + 2 * KIB,
       {},
       {{4 * MIB, TDX_PAGE_LEVEL_4K, true}, {4 * MIB + 4 * KIB, TDX_PAGE_LEVEL_4K, true}},
       false},
      {"a 4 KiB page refused", 8 * KIB, 16 * KIB, {{12 * KIB, 0}}, {{8 * KIB, 0, true}, {12 * KIB, 0, false}}, false},
      {"unaligned start", 4 * KIB + 1, 16 * KIB, {}, {}, false},
  };
  for (const acceptance_case& c : cases) {
    SCOPED_TRACE(c.name);
    module.acceptances.clear();
    // Several cases start at 1 GiB, so pages accepted by an earlier one would make all_accepted()
    // pass wrongly.
    module.accepted_pages.clear();
    module.refused_acceptances = {c.refused.begin(), c.refused.end()};
    EXPECT_EQ(tdx_accept_pages(c.start, c.end), c.result);
    // Fatal on failure, because the slice below would otherwise run past the end of the vector.
    ASSERT_GE(module.acceptances.size(), c.calls.size());
    EXPECT_EQ(std::vector<sim_tdx_acceptance>(module.acceptances.begin(),
                                              module.acceptances.begin() + static_cast<std::ptrdiff_t>(c.calls.size())),
              c.calls);
    if (c.result)
      EXPECT_TRUE(module.all_accepted(c.start, c.end));
    else
      EXPECT_EQ(module.acceptances.size(), c.calls.size());
  }
}

TEST_F(tdx_guest, each_acceptance_gets_a_fresh_record_with_only_rcx) {
  // The range takes one 2 MiB page and one 4 KiB page, so a register left over from the first call
  // would show in the second.
  ASSERT_TRUE(tdx_accept_pages(2 * MIB, 4 * MIB + 4 * KIB));
  ASSERT_EQ(module.calls.size(), 2u);
  EXPECT_EQ(module.calls[0].leaf, TDCALL_MEM_PAGE_ACCEPT);
  // A page-aligned address has its low bits clear, which leaves room for the level in the same
  // register.
  EXPECT_EQ(module.calls[0].regs.rcx, 2 * MIB | TDX_PAGE_LEVEL_2M);
  EXPECT_EQ(module.calls[1].regs.rcx, 4 * MIB | TDX_PAGE_LEVEL_4K);
  for (const sim_tdx_call& call : module.calls) {
    const tdvmcall_regs& r = call.regs;
    EXPECT_EQ(r.rdx | r.r8 | r.r9 | r.r10 | r.r11, 0u);
  }
}

}  // namespace
