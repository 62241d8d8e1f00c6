#pragma once
// A simulated TDX module behind the TDCALL wrappers of kernel/decompressor/cpu.h: it records
// every call, keeps the map of accepted 4 KiB pages, and serves port I/O as the host would. A
// test injects failures: accepts refused at an address and level, the module failing a
// forwarded call, the host refusing a port.

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kernel/decompressor/cpu.h"
#include "test/sim-cpu/kernel-cpu.h"

// What the module answers an acceptance of a page that is (partly) accepted already, or of an
// address that is not aligned to its level.
constexpr uint64_t SIM_TDX_PAGE_ALREADY_ACCEPTED = 0xc0000b0a00000000;
constexpr uint64_t SIM_TDX_OPERAND_INVALID = 0xc000010000000000;
constexpr uint64_t SIM_TDX_REFUSED = 0x8000020000000000;

struct sim_tdx_call {
  uint64_t leaf;
  tdvmcall_regs regs;  // a plain call fills RCX-R11 only
};

struct sim_tdx_acceptance {
  uint64_t address;
  uint64_t level;
  bool accepted;

  bool operator==(const sim_tdx_acceptance&) const = default;
};

struct sim_tdx_module {
  std::vector<sim_tdx_call> calls;
  std::vector<sim_tdx_acceptance> acceptances;  // every TDG.MEM.PAGE.ACCEPT, in order
  std::set<uint64_t> accepted_pages;            // 4 KiB page addresses
  // False: acceptances are answered and recorded, but no page map is kept (for huge ranges).
  bool track_pages = true;
  // (address, level) pairs the module refuses to accept.
  std::set<std::pair<uint64_t, uint64_t>> refused_acceptances;
  // Non-zero: the status of every forwarded call, the module itself failing.
  uint64_t vmcall_status = 0;

  // The host's ports: reads take the queue's front, then the value, then 0xff.
  std::map<uint16_t, std::deque<uint8_t>> port_read_queue;
  std::map<uint16_t, uint8_t> port_value;
  std::set<uint16_t> refused_ports;  // the host answers a non-zero status
  bool refuse_all_ports = false;
  std::vector<port_write> port_writes;

  // Becomes the active module; the previous one comes back on destruction.
  sim_tdx_module();
  sim_tdx_module(const sim_tdx_module&) = delete;
  sim_tdx_module& operator=(const sim_tdx_module&) = delete;
  ~sim_tdx_module();

  // True when every 4 KiB page of [start, end) is accepted.
  bool all_accepted(uint64_t start, uint64_t end) const;
  // Accepted pages as [start, end) runs, in address order.
  std::vector<std::pair<uint64_t, uint64_t>> accepted_runs() const;

 private:
  sim_tdx_module* previous;
};

// Makes CPUID 0x21 of the simulated CPU name a trust domain.
void make_trust_domain(sim_cpu& cpu);
