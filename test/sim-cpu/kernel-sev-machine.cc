// The simulated confidential machine behind kernel/decompressor/cpu-sev.h.

#include "test/sim-cpu/kernel-sev-machine.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/decompressor/physical-memory.h"

namespace {

sev_machine* active = nullptr;

sev_machine& machine() {
  if (!active) {
    std::fprintf(stderr, "SEV instruction without a simulated confidential machine\n");
    std::abort();
  }
  return *active;
}

uint64_t read64(const uint8_t* page, uint32_t offset) {
  uint64_t v;
  std::memcpy(&v, page + offset, sizeof(v));
  return v;
}

// Tests the GHCB valid bitmap at 0x3f0, one bit per 8-byte field. Offset 0x390 is field 114, so
// bit 2 of the byte at 0x3fe.
bool valid(const uint8_t* page, uint32_t offset) {
  uint32_t bit = offset / 8;
  return (page[0x3f0 + bit / 8] >> (bit % 8)) & 1;
}

[[noreturn]] void terminate(uint64_t request, uint64_t set, uint64_t code, const char* extra) {
  std::fprintf(stderr, "terminate set=%" PRIu64 " code=%" PRIu64 " request=0x%" PRIx64 "%s\n", set, code, request,
               extra);
  std::fflush(stderr);
  std::_Exit(SEV_TERMINATED_EXIT);
}

// Answers from sub-leaf 0 of the simulated CPU's own table; index 0 to 3 picks EAX, EBX, ECX or
// EDX, and an unlisted leaf reads as zero.
uint64_t cpuid_register(sev_machine& m, uint32_t leaf, uint64_t index) {
  auto found = m.cpu.cpuid_leaves.find({leaf, 0});
  if (found == m.cpu.cpuid_leaves.end())
    return 0;
  const cpuid_result& r = found->second;
  uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
  return regs[index & 3];
}

// The low 12 bits name the request. The result is what the guest reads back from the MSR, with the
// response code in the same bits.
uint64_t msr_protocol(sev_machine& m, uint64_t request) {
  uint64_t code = request & 0xfff;
  switch (code) {
  case 0x002:
    return (uint64_t{m.version_max} << 48) | (uint64_t{m.version_min} << 32) | 0x001;
  case 0x004:
    // The leaf is in the upper half and the register in bits 30 and 31: 0x8000000840000004 asks
    // for EBX of leaf 0x80000008. The value returns in the upper half.
    return (cpuid_register(m, static_cast<uint32_t>(request >> 32), (request >> 30) & 3) << 32) | 0x005;
  case 0x012:
    return (request & ~uint64_t{0xfff}) | 0x013;
  case 0x014: {
    m.page_state_log.push_back(request);
    uint64_t frame = request & 0x000ffffffffff000;
    uint64_t operation = (request >> 52) & 0xf;
    sev_rmp_page& p = m.page(frame);
    // Operation 2 makes the page shared and any other makes it private: 0x0020000000005014 shares
    // the frame at 0x5000.
    p.shared = operation == 2;
    // A page changing owner loses its validation.
    p.validated = false;
    return 0x015;
  }
  case 0x080:
    return (m.features << 12) | 0x081;
  case 0x100:
    // The set is in bits 12 to 15 and the code in bits 16 to 23: 0x31100 reports set 1, code 3.
    terminate(request, (request >> 12) & 0xf, (request >> 16) & 0xff, "");
  default:
    return 0xfff;  // unknown request
  }
}

void ghcb_exit(sev_machine& m, uint64_t address) {
  auto* page = static_cast<uint8_t*>(physical_to_pointer(address));
  sev_request r = {};
  r.through_ghcb = true;
  r.msr = address;
  r.exit_code = read64(page, 0x390);
  r.info1 = read64(page, 0x398);
  r.info2 = read64(page, 0x3a0);
  std::memcpy(&r.version, page + 0xffa, sizeof(r.version));
  std::memcpy(&r.usage, page + 0xffc, sizeof(r.usage));
  // Recorded rather than enforced: the exit is still handled when a valid bit is missing, and a
  // test checks the flag.
  r.exit_fields_valid = valid(page, 0x390) && valid(page, 0x398) && valid(page, 0x3a0);
  // Logged before the exit is answered, because the hook may overwrite the fields in the page.
  m.requests.push_back(r);
  if (r.exit_code == 0x8000fffe) {
    char extra[96];
    std::snprintf(extra, sizeof(extra), " info2=0x%" PRIx64 " version=%u usage=%u valid=%d", r.info2, r.version,
                  r.usage, r.exit_fields_valid);
    terminate(address, r.info1 & 0xf, (r.info1 >> 4) & 0xff, extra);
  }
  // A hook has to write the whole answer into the page itself. Without one, the first info field
  // is zeroed, which reads as success.
  if (m.on_ghcb_exit) {
    m.on_ghcb_exit(page);
  } else {
    uint64_t zero = 0;
    std::memcpy(page + 0x398, &zero, sizeof(zero));
  }
}

}  // namespace

// A sim_cpu cannot be copied, so cpu refers to the caller's object, which must outlive this
// machine.
sev_machine::sev_machine(sim_cpu& c) : cpu(c), previous(active) {
  active = this;
}

sev_machine::~sev_machine() {
  active = previous;
}

uint64_t cpu_read_ghcb_msr() {
  return machine().ghcb_msr;
}

void cpu_write_ghcb_msr(uint64_t value) {
  machine().ghcb_msr = value;
}

uint64_t cpu_read_svsm_calling_area_msr() {
  return machine().svsm_calling_area_msr;
}

void cpu_vmgexit() {
  sev_machine& m = machine();
  uint64_t request = m.ghcb_msr;
  // A nonzero page-aligned value is the address of a GHCB; anything else is an MSR-protocol
  // request, whose answer replaces it. The guest must therefore write the GHCB address again
  // before its next exit through the page.
  if ((request & 0xfff) != 0 || request == 0) {
    m.requests.push_back({false, request, 0, 0, 0, 0, 0, false});
    std::optional<uint64_t> injected = m.inject_msr ? m.inject_msr(request) : std::nullopt;
    m.ghcb_msr = injected ? *injected : msr_protocol(m, request);
    return;
  }
  ghcb_exit(m, request);
}

void cpu_svsm_vmgexit(svsm_registers* inout) {
  sev_machine& m = machine();
  uint64_t request = m.ghcb_msr;
  m.requests.push_back({false, request, 0, 0, 0, 0, 0, false});
  m.interrupt_flag_at_svsm_call.push_back(m.cpu.interrupts_enabled ? 1 : 0);
  std::optional<uint64_t> injected = m.inject_msr ? m.inject_msr(request) : std::nullopt;
  m.ghcb_msr = injected ? *injected : (request & 0xfff) == 0x016 ? 0x017 : 0xfff;
  auto* area = static_cast<uint8_t*>(physical_to_pointer(m.svsm_calling_area_msr));
  uint64_t entry = 0;
  auto* buffer = static_cast<uint8_t*>(physical_to_pointer(inout->rcx));
  // The first entry follows the buffer's 8-byte header; it is the one logged and applied.
  std::memcpy(&entry, buffer + 8, sizeof(entry));
  m.svsm_calls.push_back({inout->rax, inout->rcx, entry});
  if (m.svsm_busy_answers > 0) {
    // A busy answer takes the call, clearing the pending byte, but changes no page, so the caller
    // has to retry.
    m.svsm_busy_answers--;
    inout->rax = 0x80000000;
    area[0] = 0;
    return;
  }
  if (!m.svsm_leaves_pending)
    area[0] = 0;
  // A forced result returns before the page's state is touched.
  if (m.svsm_rax) {
    inout->rax = *m.svsm_rax;
    return;
  }
  sev_rmp_page& p = m.page(entry);
  // Bit 2 of the entry asks for validation; when clear, validation is withdrawn.
  p.validated = (entry & 4) != 0;
  inout->rax = 0;
  // The SVSM may leave any other register changed.
  inout->rdx = 0x5a5a;
  inout->r8 = 0x6b6b;
  inout->r9 = 0x7c7c;
}

uint32_t cpu_pvalidate(uint64_t address, uint32_t page_size, uint32_t validate, bool* no_change) {
  sev_machine& m = machine();
  m.pvalidates.push_back(address);
  *no_change = false;
  if (m.pvalidate_status)
    return *m.pvalidate_status;
  if (page_size != 0)
    return 6;  // size mismatch: the simulation knows 4 KiB pages only
  sev_rmp_page& p = m.page(address);
  if (p.shared)
    return 1;  // input error: the page is not the guest's
  // Repeating the current state still returns 0, so only no_change tells a caller that nothing
  // happened.
  if (p.validated == (validate != 0)) {
    *no_change = true;
    return 0;
  }
  p.validated = validate != 0;
  return 0;
}

uint32_t cpu_rmpadjust(uint64_t, uint32_t, uint64_t) {
  return machine().at_vmpl0 ? 0 : 2;  // permission failure below VMPL 0
}

void cpu_write_cr4(uint64_t value) {
  machine().cpu.cr4 = value;
}

uint64_t cpu_save_flags_disable_interrupts() {
  sim_cpu& c = machine().cpu;
  // Bit 1 of RFLAGS always reads as one and 0x200 is the interrupt flag, giving 0x202 or 0x2.
  uint64_t flags = 0x2 | (c.interrupts_enabled ? 0x200 : 0);
  c.interrupts_enabled = false;
  return flags;
}

void cpu_restore_interrupts(uint64_t flags) {
  // Only ever turns interrupts on, so an inner save and restore pair leaves them off until the
  // outer one restores.
  if (flags & 0x200)
    machine().cpu.interrupts_enabled = true;
}
