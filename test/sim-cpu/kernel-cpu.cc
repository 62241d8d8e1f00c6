// The simulated CPU behind kernel/decompressor/cpu.h.

#include "test/sim-cpu/kernel-cpu.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "kernel/decompressor/cpu.h"
#include "kernel/decompressor/physical-memory.h"

namespace {

// The innermost live sim_cpu. Each instance remembers the one it replaced, so they nest like a
// stack and must be destroyed in reverse order of construction.
sim_cpu* active = nullptr;

// Functions that need CPU state get it here, so an instruction run before a test has built a
// sim_cpu aborts with a message instead of following a null pointer.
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

// The width is dropped: a 1-byte and a 2-byte write of the same value look alike here, so a test
// that cares compares writes itself.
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
  // With 0x00 and 0x20 queued and a port_value of 0x60, successive reads give 0x00, 0x20, then
  // 0x60 from there on.
  auto queue = c.port_read_queue.find(port);
  if (queue != c.port_read_queue.end() && !queue->second.empty()) {
    uint8_t v = queue->second.front();
    queue->second.pop_front();
    return v;
  }
  // Looked up with find, since operator[] would insert a zero for an unlisted port and hide
  // default_value from later reads.
  auto value = c.port_value.find(port);
  return value != c.port_value.end() ? value->second : c.default_value;
}

void cpu_outb(uint8_t value, uint16_t port) {
  sim_cpu& c = cpu();
  c.writes.push_back({port, value, 1});
  // mirror_port is an int, so its initial -1 equals no 16-bit port and nothing is mirrored until a
  // test picks one.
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
  // _exit flushes no stdio buffers, so pending output has to go out first for the parent of a
  // death test to match it.
  std::fflush(stderr);
  _exit(SIM_HALT_EXIT);
}

cpuid_result cpu_cpuid(uint32_t leaf, uint32_t subleaf) {
  sim_cpu& c = cpu();
  auto found = c.cpuid_leaves.find({leaf, subleaf});
  return found != c.cpuid_leaves.end() ? found->second : cpuid_result{};
}

uint64_t cpu_read_msr(uint32_t msr) {
  sim_cpu& c = cpu();
  auto found = c.msrs.find(msr);
  if (found == c.msrs.end()) {
    std::fprintf(stderr, "rdmsr of MSR 0x%x the simulated CPU does not have\n", msr);
    std::abort();
  }
  return found->second;
}

uint64_t cpu_xgetbv(uint32_t index) {
  sim_cpu& c = cpu();
  auto found = c.xcrs.find(index);
  // Listing the register is not enough: bit 18 is CR4.OSXSAVE, clear in the initial cr4 of 0x20,
  // so a test must set it too.
  if (found == c.xcrs.end() || !(c.cr4 & (uint64_t{1} << 18))) {
    std::fprintf(stderr, "xgetbv of XCR%u the simulated CPU does not allow\n", index);
    std::abort();
  }
  return found->second;
}

uint64_t cpu_read_cr4() {
  return cpu().cr4;
}

uint64_t cpu_read_cr0() {
  return cpu().cr0;
}

void cpu_write_cr0(uint64_t value) {
  cpu().cr0 = value;
}

void cpu_fpu_probe(uint16_t* out_status, uint16_t* out_control) {
  sim_cpu& c = cpu();
  c.fpu_probes++;
  *out_status = c.fpu_status;
  *out_control = c.fpu_control;
}

bool cpu_rdrand(uint64_t* out_value) {
  sim_cpu& c = cpu();
  c.rdrand_attempts++;
  if (c.rdrand_results.empty())
    return false;
  // A queue of nullopt then 7 gives a failure, then 7, then failures for good. Each call counts as
  // an attempt, and a failed one leaves *out_value untouched.
  std::optional<uint64_t> result = c.rdrand_results.front();
  c.rdrand_results.pop_front();
  if (!result)
    return false;
  *out_value = *result;
  return true;
}

uint64_t cpu_rdtsc() {
  sim_cpu& c = cpu();
  c.tsc_reads++;
  uint64_t value = c.tsc;
  // The step applies after the read: tsc 100 with step 10 reads 100, then 110. With a step of 0
  // time stands still.
  c.tsc += c.tsc_step;
  return value;
}

void cpu_disable_interrupts() {
  cpu().interrupts_enabled = false;
}

void cpu_enter_kernel(uint64_t entry, uint64_t boot_params) {
  sim_cpu& c = cpu();
  // The image's jump clears the interrupt flag itself; what is reported is the flag before it.
  std::fprintf(stderr, "kernel entered: entry=0x%" PRIx64 " boot_params=0x%" PRIx64 " interrupts=%s\n", entry,
               boot_params, c.interrupts_enabled ? "on" : "off");
  // Runs after the line above is printed, so whatever the hook reports follows it on stderr. The
  // function never returns to its caller.
  if (c.on_enter_kernel)
    c.on_enter_kernel(entry, boot_params);
  std::fflush(stderr);
  _exit(SIM_KERNEL_ENTERED_EXIT);
}

uint64_t cpu_read_cr3() {
  return cpu().cr3;
}

void cpu_write_cr3(uint64_t value) {
  sim_cpu& c = cpu();
  c.cr3 = value;
  // Only explicit writes are logged here; a trampoline run sets cr3 directly and is found in
  // trampoline_runs instead.
  c.cr3_writes.push_back(value);
}

void cpu_run_paging_trampoline(uint64_t code, uint64_t table) {
  sim_cpu& c = cpu();
  // The code is not executed, only copied with the table before any state changes, so a test sees
  // both as they were at the jump. 160 and 4096 bytes must be readable there.
  const uint8_t* code_bytes = static_cast<const uint8_t*>(physical_to_pointer(code));
  const uint8_t* table_bytes = static_cast<const uint8_t*>(physical_to_pointer(table));
  // The template's 160 bytes and one page of table.
  c.trampoline_runs.push_back({code, table, std::vector<uint8_t>(code_bytes, code_bytes + 160),
                               std::vector<uint8_t>(table_bytes, table_bytes + 4096), c.interrupts_enabled});
  // Bit 12 is CR4.LA57. Toggling it lets the same call model going from four paging levels to five
  // and back.
  c.cr4 ^= uint64_t{1} << 12;
  c.interrupts_enabled = false;  // the template clears the flag before it leaves 64-bit mode
  c.cr3 = table;
}

void cpu_load_gdt(const void* table, uint16_t limit) {
  sim_cpu& c = cpu();
  const uint8_t* bytes = static_cast<const uint8_t*>(table);
  // The limit is the offset of the last byte, not the size: 0x17 copies 24 bytes, three 8-byte
  // descriptors.
  c.gdt.assign(bytes, bytes + size_t{limit} + 1);
  c.gdt_loads++;
}

uint64_t cpu_read_cr2() {
  return cpu().cr2;
}

void cpu_load_idt(uint64_t base, uint16_t limit) {
  sim_cpu& c = cpu();
  c.idt_loads.push_back({base, limit, c.writes.size()});
}

void cpu_memory_fence() {
  cpu().memory_fences++;
}

void cpu_flush_cache_line(uint64_t address) {
  cpu().flushed_lines.push_back(address);
}
