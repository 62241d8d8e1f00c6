// The simulated CPU behind kernel/decompressor/cpu.h.

#include "test/sim-cpu/kernel-cpu.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kernel/decompressor/cpu.h"

namespace {

sim_cpu* active = nullptr;

sim_cpu& cpu() {
  if (!active) {
    std::fprintf(stderr, "privileged instruction without a simulated CPU\n");
    std::abort();
  }
  return *active;
}

}  // namespace

void PrintTo(const port_write& w, std::ostream* os) {
  *os << "{port 0x" << std::hex << w.port << ", value 0x" << w.value << std::dec << ", width " << w.width << "}";
}

sim_cpu::sim_cpu() : previous(active) {
  active = this;
}

sim_cpu::~sim_cpu() {
  active = previous;
}

std::vector<uint16_t> sim_cpu::written_to(uint16_t port) const {
  std::vector<uint16_t> values;
  for (const port_write& w : writes)
    if (w.port == port)
      values.push_back(w.value);
  return values;
}

uint8_t cpu_inb(uint16_t port) {
  sim_cpu& c = cpu();
  c.port_reads[port]++;
  auto queue = c.port_read_queue.find(port);
  if (queue != c.port_read_queue.end() && !queue->second.empty()) {
    uint8_t v = queue->second.front();
    queue->second.pop_front();
    return v;
  }
  auto value = c.port_value.find(port);
  return value != c.port_value.end() ? value->second : c.default_value;
}

void cpu_outb(uint8_t value, uint16_t port) {
  sim_cpu& c = cpu();
  c.writes.push_back({port, value, 1});
  if (c.mirror_port == port)
    std::fputc(value, stderr);
}

void cpu_outw(uint16_t value, uint16_t port) {
  cpu().writes.push_back({port, value, 2});
}

void cpu_pause() {
  cpu().pauses++;
}

void cpu_halt() {
  std::fflush(stderr);
  _exit(SIM_HALT_EXIT);
}
