/*
 * Checks the bytes of a single gate, then the table contents and the table loads left by the two
 * install stages and by clearing. The code under test works on globals (boot_idt, its register
 * image, the encryption status and the NMI count), which the fixture resets. Each load is recorded
 * in cpu.idt_loads, so a test reads the processor's view there and the memory's view in boot_idt.
 * Gates are compared as raw 16-byte arrays, which covers reserved and attribute bytes too.
 */
#include "kernel/decompressor/idt.h"

#include <array>
#include <cstring>
#include <string>

#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/sev-status.h"
#include "test/unit/kernel/kernel-test-env.h"

namespace {

using gate_bytes = std::array<uint8_t, 16>;

gate_bytes bytes_of(const idt_gate& gate) {
  gate_bytes bytes;
  std::memcpy(bytes.data(), &gate, bytes.size());
  return bytes;
}

gate_bytes gate_of(uint64_t handler) {
  return bytes_of(make_idt_gate(handler));
}

// The register image is packed: its fields are read by value, never bound by reference.
uint64_t register_base() {
  return boot_idt_register.base;
}
uint16_t register_limit() {
  return boot_idt_register.limit;
}

uint64_t address_of(void (*handler)()) {
  return reinterpret_cast<uintptr_t>(handler);
}

class boot_idt_test : public kernel_test {
 protected:
  boot_idt_test() {
    std::memset(boot_idt, 0, sizeof(boot_idt));
    boot_idt_register = {BOOT_IDT_LIMIT, 0};
    guest_encryption_status = 0;
    ignored_nmi_total = 0;
  }
  ~boot_idt_test() override {
    guest_encryption_status = 0;
    ignored_nmi_total = 0;
  }

  // Every gate but the listed ones is all zero.
  void expect_only_gates(std::initializer_list<std::pair<int, uint64_t>> gates) {
    // The walk covers the whole table, so a stray write to an unlisted vector fails as well. A
    // listed handler of 0 still means a gate with selector and type bytes set, which differs from
    // an all-zero slot.
    for (int vector = 0; vector < BOOT_IDT_GATES; vector++) {
      SCOPED_TRACE("vector " + std::to_string(vector));
      gate_bytes want{};
      for (const auto& [v, handler] : gates)
        if (v == vector)
          want = gate_of(handler);
      EXPECT_EQ(bytes_of(boot_idt[vector]), want);
    }
  }
};

TEST(idt_gate, holds_the_handler_the_selector_and_the_trap_gate_type_byte_for_byte) {
  // The handler address is split in three: 0x7788 at bytes 0-1, 0x5566 at bytes 6-7 and 0x11223344
  // at bytes 8-11, each little-endian. Between them lie selector 0x10 and the type byte 0x8f, a
  // present trap gate of privilege 0.
  const gate_bytes want = {0x88, 0x77, 0x10, 0x00, 0x00, 0x8f, 0x66, 0x55,
                           0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(gate_of(0x1122334455667788), want);
  const gate_bytes zero_handler = {0, 0, 0x10, 0, 0, 0x8f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(gate_of(0), zero_handler);
}

TEST_F(boot_idt_test, first_stage_writes_only_the_early_vc_gate_and_loads_the_table) {
  install_vc_only_idt();
  expect_only_gates({{VECTOR_VC, address_of(early_vc_entry)}});
  ASSERT_EQ(cpu.idt_loads.size(), 1u);
  EXPECT_EQ(cpu.idt_loads[0].base, reinterpret_cast<uintptr_t>(boot_idt));
  // The limit is the offset of the last byte: 0x1ff means 512 bytes, or 32 gates of 16 bytes.
  EXPECT_EQ(cpu.idt_loads[0].limit, 0x1ff);
  EXPECT_EQ(register_base(), reinterpret_cast<uintptr_t>(boot_idt));
}

TEST_F(boot_idt_test, second_stage_sets_page_fault_and_nmi_and_replaces_the_first_stage_vc_gate) {
  struct vc_case {
    const char* name;
    uint64_t status;
    uint64_t vc_handler;
  };
  const vc_case cases[] = {
      {"no SEV", 0, 0},
      {"SEV without SEV-ES", SEV_STATUS_SEV, 0},
      {"SEV-ES", SEV_STATUS_SEV | SEV_STATUS_SEV_ES, address_of(vc_entry)},
  };
  for (const vc_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(boot_idt, 0, sizeof(boot_idt));
    cpu.idt_loads.clear();
    guest_encryption_status = c.status;
    // Running the first stage puts early_vc_entry in the #VC slot, so the cases that expect
    // handler 0 prove an overwrite and not just an untouched slot.
    install_vc_only_idt();
    // The copy holds the table elsewhere: the second stage points the register at it again.
    boot_idt_register.base = 0x1234;
    install_boot_idt();
    expect_only_gates({{VECTOR_NMI, address_of(nmi_entry)},
                       {VECTOR_PAGE_FAULT, address_of(page_fault_entry)},
                       {VECTOR_VC, c.vc_handler}});
    ASSERT_EQ(cpu.idt_loads.size(), 2u);
    EXPECT_EQ(cpu.idt_loads[1].base, reinterpret_cast<uintptr_t>(boot_idt));
    EXPECT_EQ(cpu.idt_loads[1].limit, 0x1ff);
  }
}

TEST_F(boot_idt_test, clearing_loads_an_empty_table_after_the_nmi_report) {
  struct nmi_case {
    const char* name;
    int nmis;
    const char* report;
  };
  const nmi_case cases[] = {
      {"no NMI", 0, ""},
      {"three NMIs", 3, "Spurious early NMIs ignored: 3\r\n"},
  };
  for (const nmi_case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu.writes.clear();
    cpu.idt_loads.clear();
    use_serial();
    install_boot_idt();
    ignored_nmi_total = 0;
    for (int i = 0; i < c.nmis; i++)
      tally_nmi();
    EXPECT_EQ(ignored_nmi_total, c.nmis);
    clear_boot_idt();
    EXPECT_EQ(serial_text(), c.report);
    // Entry 0 is the load by install_boot_idt, entry 1 the one by clear_boot_idt.
    ASSERT_EQ(cpu.idt_loads.size(), 2u);
    EXPECT_EQ(cpu.idt_loads[1].base, 0u);
    EXPECT_EQ(cpu.idt_loads[1].limit, 0u);
    // The report is out before the handlers go: printing may fault in a page.
    EXPECT_EQ(cpu.idt_loads[1].writes_before, cpu.writes.size());
    EXPECT_EQ(register_base(), 0u);
    EXPECT_EQ(register_limit(), 0u);
  }
}

}  // namespace
