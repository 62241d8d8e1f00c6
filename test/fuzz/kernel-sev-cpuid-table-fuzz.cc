// The SEV-SNP CPUID table on arbitrary contents: the blob's CPUID page is taken (its count kept
// within the accepted 1 to 64, since any other count terminates the guest), then one leaf is
// answered from the copy with arbitrary CR4, XCR0 and IA32_XSS. The hypervisor query answers
// from the input too.
//
// Input: leaf (u32), sub-leaf (u32), CR4 (u64), XCR0 (u64), XSS (u64), the query's four
// registers (4 x u32), then the CPUID page (at most 4096 bytes, zero-padded).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/decompressor/sev-snp.h"
#include "test/sim-cpu/kernel-cpu.h"
#include "test/sim-cpu/kernel-sev-machine.h"

namespace {

struct fuzz_header {
  uint32_t leaf;
  uint32_t subleaf;
  uint64_t cr4;
  uint64_t xcr0;
  uint64_t xss;
  uint32_t hypervisor[4];
};

void query(void* context, vc_cpuid_leaf* leaf) {
  const auto* h = static_cast<const fuzz_header*>(context);
  leaf->eax = h->hypervisor[0];
  leaf->ebx = h->hypervisor[1];
  leaf->ecx = h->hypervisor[2];
  leaf->edx = h->hypervisor[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_header h{};
  if (size < sizeof(h))
    return 0;
  std::memcpy(&h, data, sizeof(h));
  alignas(4096) static uint8_t cpuid_page[4096];
  std::memset(cpuid_page, 0, sizeof(cpuid_page));
  std::memcpy(cpuid_page, data + sizeof(h),
              size - sizeof(h) < sizeof(cpuid_page) ? size - sizeof(h) : sizeof(cpuid_page));
  auto* table = reinterpret_cast<cpuid_value_table*>(cpuid_page);
  table->count = table->count % CPUID_TABLE_MAX_ENTRIES + 1;

  sim_cpu cpu;
  sev_machine machine{cpu};
  cpu.cr4 = h.cr4;
  cpu.xcrs[0] = h.xcr0;
  cpu.msrs[0xda0] = h.xss;
  svsm_vmpl = 0;
  cc_blob blob{};
  blob.magic = CC_BLOB_MAGIC;
  blob.cpuid_address = reinterpret_cast<uintptr_t>(cpuid_page);
  blob.cpuid_length = 0x1000;
  boot_param_page page{};
  take_cc_blob(&blob, &page);

  vc_cpuid_leaf leaf = {h.leaf, h.subleaf, 0, 0, 0, 0};
  int status = emulate_cpuid(query, &h, &leaf);
  if (status != 0 && status != -22)
    __builtin_trap();
  std::memset(&cpuid_table_copy, 0, sizeof(cpuid_table_copy));
  return 0;
}
