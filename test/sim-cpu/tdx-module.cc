// The simulated TDX module behind tdcall_with_regs and tdvmcall_with_regs.

#include "test/sim-cpu/tdx-module.h"

#include <cstdio>
#include <cstdlib>

#include "kernel/decompressor/tdx-guest.h"

namespace {

sim_tdx_module* active = nullptr;

sim_tdx_module& module() {
  if (!active) {
    std::fprintf(stderr, "TDCALL without a simulated TDX module\n");
    std::abort();
  }
  return *active;
}

constexpr uint64_t PAGE = 0x1000;

uint64_t level_size(uint64_t level) {
  return PAGE << (9 * level);
}

uint64_t accept(sim_tdx_module& m, uint64_t rcx) {
  uint64_t level = rcx & 0xfff;
  uint64_t address = rcx & ~uint64_t{0xfff};
  uint64_t status = 0;
  if (level > TDX_PAGE_LEVEL_1G || address % level_size(level) != 0)
    status = SIM_TDX_OPERAND_INVALID;
  else if (m.refused_acceptances.count({address, level}))
    status = SIM_TDX_REFUSED;
  else if (m.track_pages)
    for (uint64_t p = address; p < address + level_size(level) && status == 0; p += PAGE)
      if (m.accepted_pages.count(p))
        status = SIM_TDX_PAGE_ALREADY_ACCEPTED;
  if (status == 0 && m.track_pages)
    for (uint64_t p = address; p < address + level_size(level); p += PAGE)
      m.accepted_pages.insert(p);
  m.acceptances.push_back({address, level, status == 0});
  return status;
}

uint8_t host_read(sim_tdx_module& m, uint16_t port) {
  auto queue = m.port_read_queue.find(port);
  if (queue != m.port_read_queue.end() && !queue->second.empty()) {
    uint8_t v = queue->second.front();
    queue->second.pop_front();
    return v;
  }
  auto value = m.port_value.find(port);
  return value != m.port_value.end() ? value->second : 0xff;
}

void serve_host(sim_tdx_module& m, tdvmcall_regs* regs) {
  if (regs->r10 != 0 || regs->r11 != TDVMCALL_PORT_IO) {
    regs->r10 = SIM_TDX_REFUSED;  // no other sub-function is served
    return;
  }
  auto port = static_cast<uint16_t>(regs->r14);
  if (m.refuse_all_ports || m.refused_ports.count(port)) {
    regs->r10 = SIM_TDX_REFUSED;
    regs->r11 = 0x5a;  // whatever the host leaves there
    return;
  }
  regs->r10 = 0;
  if (regs->r13 == 0) {
    regs->r11 = host_read(m, port);
  } else {
    int width = static_cast<int>(regs->r12);
    m.port_writes.push_back({port, static_cast<uint16_t>(regs->r15 & (width == 1 ? 0xff : 0xffff)), width});
  }
}

}  // namespace

sim_tdx_module::sim_tdx_module() : previous(active) {
  active = this;
}

sim_tdx_module::~sim_tdx_module() {
  active = previous;
}

bool sim_tdx_module::all_accepted(uint64_t start, uint64_t end) const {
  for (uint64_t p = start & ~(PAGE - 1); p < end; p += PAGE)
    if (!accepted_pages.count(p))
      return false;
  return true;
}

std::vector<std::pair<uint64_t, uint64_t>> sim_tdx_module::accepted_runs() const {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (uint64_t p : accepted_pages) {
    if (!runs.empty() && runs.back().second == p)
      runs.back().second = p + PAGE;
    else
      runs.push_back({p, p + PAGE});
  }
  return runs;
}

void make_trust_domain(sim_cpu& cpu) {
  cpu.cpuid_leaves[{CPUID_TDX_LEAF, 0}] = {0, 0x65746e49, 0x20202020, 0x5844546c};
}

extern "C" uint64_t tdcall_with_regs(uint64_t leaf, const tdcall_args* args) {
  sim_tdx_module& m = module();
  sim_tdx_call call{leaf, {}};
  call.regs.rcx = args->rcx;
  call.regs.rdx = args->rdx;
  call.regs.r8 = args->r8;
  call.regs.r9 = args->r9;
  call.regs.r10 = args->r10;
  call.regs.r11 = args->r11;
  m.calls.push_back(call);
  if (leaf == TDCALL_MEM_PAGE_ACCEPT)
    return accept(m, args->rcx);
  return SIM_TDX_OPERAND_INVALID;
}

extern "C" uint64_t tdvmcall_with_regs(uint64_t leaf, tdvmcall_regs* regs) {
  sim_tdx_module& m = module();
  m.calls.push_back({leaf, *regs});
  if (leaf != TDCALL_VP_VMCALL)
    return SIM_TDX_OPERAND_INVALID;
  if (m.vmcall_status != 0)
    return m.vmcall_status;
  serve_host(m, regs);
  return 0;
}
