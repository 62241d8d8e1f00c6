#include "src/boot/confidential-vm.h"

#include <gtest/gtest.h>

#include "test/sim-cpu/stub-cpu.h"

namespace {

constexpr char AMD[] = "AuthenticAMD";
constexpr char INTEL[] = "GenuineIntel";
constexpr char THIRD_VENDOR[] = "ThirdVendor!";
constexpr char HYPERV[] = "Microsoft Hv";
constexpr char OTHER_HYPERVISOR[] = "OtherHvVndr!";
constexpr uint32_t ISOLATION = 1u << 22;
constexpr uint32_t CPU_MANAGEMENT = 1u << 12;
constexpr uint32_t SEV_STATUS_MSR = 0xc0010131;

// A machine with every leaf filled; each case changes what it is about. The SEV status MSR
// exists only when CPUID promises SEV.
struct machine {
  const char* vendor = AMD;
  vendor_order vendor_regs_order = vendor_order::ebx_edx_ecx;
  uint32_t max_basic = 0x21;
  bool hypervisor = true;
  uint32_t max_extended = 0x80000021;
  bool sev_supported = false;
  uint64_t sev_status = 0;
  const char* tdx = nullptr;
  const char* hv = nullptr;
  vendor_order hv_order = vendor_order::ebx_ecx_edx;
  uint32_t hv_max = 0x4000000c;
  uint32_t hv_privileges = ISOLATION;
  uint32_t hv_isolation = 0;
};

void load(stub_sim_cpu& cpu, const machine& m) {
  cpu.set_leaf(0, vendor_regs(m.max_basic, m.vendor, m.vendor_regs_order));
  cpu.set_leaf(1, {0, 0, m.hypervisor ? 1u << 31 : 0, 0});
  cpu.set_leaf(0x80000000, {m.max_extended, 0, 0, 0});
  cpu.set_leaf(0x8000001f, {m.sev_supported ? 1u << 1 : 0, 0, 0, 0});
  if (m.sev_supported)
    cpu.msrs[SEV_STATUS_MSR] = m.sev_status;
  if (m.tdx)
    cpu.set_leaf(0x21, vendor_regs(0, m.tdx, vendor_order::ebx_edx_ecx));
  if (m.hv) {
    cpu.set_leaf(0x40000000, vendor_regs(m.hv_max, m.hv, m.hv_order));
    cpu.set_leaf(0x40000003, {0, m.hv_privileges, 0, 0});
    cpu.set_leaf(0x4000000c, {0, m.hv_isolation, 0, 0});
  }
}

struct cvm_case {
  const char* name;
  machine m;
  bool want;
  bool reads_msr = false;
  bool reads_hyperv = false;
  bool vendor_leaves_untouched = false;  // none of 0x80000000, 0x8000001f, 0x21, 0x40000000 read
};

const cvm_case CVM_CASES[] = {
    {.name = "no basic leaves",
     .m = {.max_basic = 0, .sev_supported = true, .sev_status = 4},
     .want = false,
     .vendor_leaves_untouched = true},
    {.name = "bare metal AMD, every guest leaf filled",
     .m = {.hypervisor = false, .sev_supported = true, .sev_status = 4, .hv = HYPERV, .hv_isolation = 2},
     .want = false,
     .vendor_leaves_untouched = true},
    {.name = "bare metal Intel with a TDX leaf",
     .m = {.vendor = INTEL, .hypervisor = false, .tdx = "IntelTDX    "},
     .want = false,
     .vendor_leaves_untouched = true},
    {.name = "AMD SEV", .m = {.sev_supported = true, .sev_status = 1}, .want = true, .reads_msr = true},
    {.name = "AMD SEV-ES", .m = {.sev_supported = true, .sev_status = 2}, .want = true, .reads_msr = true},
    {.name = "AMD SEV-SNP", .m = {.sev_supported = true, .sev_status = 4}, .want = true, .reads_msr = true},
    {.name = "AMD SEV status with only higher bits",
     .m = {.sev_supported = true, .sev_status = ~uint64_t{7}},
     .want = false,
     .reads_msr = true},
    {.name = "AMD SEV supported, status 0: Hyper-V not asked",
     .m = {.sev_supported = true, .sev_status = 0, .hv = HYPERV, .hv_isolation = 2},
     .want = false,
     .reads_msr = true},
    {.name = "AMD without the encryption leaf",
     .m = {.max_extended = 0x8000001e, .sev_supported = true, .sev_status = 4},
     .want = false},
    {.name = "AMD under Hyper-V, SNP isolation",
     .m = {.hv = HYPERV, .hv_isolation = 2},
     .want = true,
     .reads_hyperv = true},
    {.name = "AMD under Hyper-V, isolation type 1",
     .m = {.hv = HYPERV, .hv_isolation = 1},
     .want = false,
     .reads_hyperv = true},
    {.name = "AMD under Hyper-V, TDX isolation",
     .m = {.hv = HYPERV, .hv_isolation = 3},
     .want = false,
     .reads_hyperv = true},
    {.name = "AMD under Hyper-V, isolation type in the high bits ignored",
     .m = {.hv = HYPERV, .hv_isolation = 0x12},
     .want = true,
     .reads_hyperv = true},
    {.name = "Hyper-V without the isolation privilege",
     .m = {.hv = HYPERV, .hv_privileges = 0, .hv_isolation = 2},
     .want = false,
     .reads_hyperv = true},
    {.name = "Hyper-V granting CPU management too",
     .m = {.hv = HYPERV, .hv_privileges = ISOLATION | CPU_MANAGEMENT, .hv_isolation = 2},
     .want = false,
     .reads_hyperv = true},
    {.name = "Hyper-V highest leaf 0x40000004",
     .m = {.hv = HYPERV, .hv_max = 0x40000004, .hv_isolation = 2},
     .want = false,
     .reads_hyperv = true},
    {.name = "Hyper-V highest leaf 0x40000005",
     .m = {.hv = HYPERV, .hv_max = 0x40000005, .hv_isolation = 2},
     .want = true,
     .reads_hyperv = true},
    {.name = "Hyper-V highest leaf 0x4000ffff",
     .m = {.hv = HYPERV, .hv_max = 0x4000ffff, .hv_isolation = 2},
     .want = true,
     .reads_hyperv = true},
    {.name = "Hyper-V highest leaf 0x40010000",
     .m = {.hv = HYPERV, .hv_max = 0x40010000, .hv_isolation = 2},
     .want = false,
     .reads_hyperv = true},
    {.name = "Hyper-V signature in the wrong register order",
     .m = {.hv = HYPERV, .hv_order = vendor_order::ebx_edx_ecx, .hv_isolation = 2},
     .want = false,
     .reads_hyperv = true},
    {.name = "AMD under another hypervisor with isolation leaves",
     .m = {.hv = OTHER_HYPERVISOR, .hv_isolation = 2},
     .want = false,
     .reads_hyperv = true},
    {.name = "AMD vendor in the wrong register order",
     .m = {.vendor_regs_order = vendor_order::ebx_ecx_edx, .sev_supported = true, .sev_status = 4},
     .want = false},
    {.name = "Intel TDX", .m = {.vendor = INTEL, .tdx = "IntelTDX    ", .hv = HYPERV}, .want = true},
    {.name = "Intel TDX signature without its trailing blanks",
     .m = {.vendor = INTEL, .tdx = "IntelTDX"},
     .want = false,
     .reads_hyperv = true},
    {.name = "Intel TDX leaf above the highest basic leaf",
     .m = {.vendor = INTEL, .max_basic = 0x16, .tdx = "IntelTDX    "},
     .want = true},
    {.name = "Intel under Hyper-V, TDX isolation",
     .m = {.vendor = INTEL, .hv = HYPERV, .hv_isolation = 3},
     .want = true,
     .reads_hyperv = true},
    {.name = "Intel under Hyper-V, SNP isolation",
     .m = {.vendor = INTEL, .hv = HYPERV, .hv_isolation = 2},
     .want = false,
     .reads_hyperv = true},
    {.name = "Intel under Hyper-V granting CPU management too",
     .m = {.vendor = INTEL, .hv = HYPERV, .hv_privileges = ISOLATION | CPU_MANAGEMENT, .hv_isolation = 3},
     .want = false,
     .reads_hyperv = true},
    {.name = "Intel under another hypervisor",
     .m = {.vendor = INTEL, .hv = OTHER_HYPERVISOR, .hv_isolation = 3},
     .want = false,
     .reads_hyperv = true},
    {.name = "third vendor under Hyper-V with SNP isolation",
     .m = {.vendor = THIRD_VENDOR,
           .sev_supported = true,
           .sev_status = 4,
           .tdx = "IntelTDX    ",
           .hv = HYPERV,
           .hv_isolation = 2},
     .want = false,
     .vendor_leaves_untouched = true},
};

TEST(confidential_vm, detection_by_vendor_and_hypervisor) {
  for (const auto& c : CVM_CASES) {
    SCOPED_TRACE(c.name);
    stub_sim_cpu cpu;
    load(cpu, c.m);
    EXPECT_EQ(confidential_vm_detected(), c.want);
    EXPECT_EQ(cpu.msr_reads[SEV_STATUS_MSR], c.reads_msr ? 1u : 0u);
    EXPECT_EQ(cpu.msr_faults, 0u);
    EXPECT_EQ(cpu.reads_of_leaf(0x40000000) > 0, c.reads_hyperv);
    if (c.vendor_leaves_untouched)
      for (uint32_t leaf : {0x80000000u, 0x8000001fu, 0x21u, 0x40000000u})
        EXPECT_EQ(cpu.reads_of_leaf(leaf), 0u) << std::hex << leaf;
    // Every leaf is asked for with subleaf 0.
    for (const auto& [key, count] : cpu.cpuid_reads)
      EXPECT_EQ(key.second, 0u) << std::hex << key.first;
  }
}

TEST(confidential_vm, asks_the_cpu_again_on_every_call) {
  stub_sim_cpu cpu;
  load(cpu, {.sev_supported = true, .sev_status = 4});
  EXPECT_TRUE(confidential_vm_detected());
  cpu.msrs[SEV_STATUS_MSR] = 0;
  EXPECT_FALSE(confidential_vm_detected());
  EXPECT_EQ(cpu.msr_reads[SEV_STATUS_MSR], 2u);
  EXPECT_EQ(cpu.reads_of_leaf(0), 4u);  // twice per call: highest leaf, then vendor
}

TEST(confidential_vm, ready_made_guests_are_detected) {
  {
    stub_sim_cpu cpu;
    EXPECT_FALSE(confidential_vm_detected());
  }
  {
    stub_sim_cpu cpu;
    sim_cpu_sev_snp_guest(cpu);
    EXPECT_TRUE(confidential_vm_detected());
  }
  {
    stub_sim_cpu cpu;
    sim_cpu_tdx_guest(cpu);
    EXPECT_TRUE(confidential_vm_detected());
  }
}

TEST(confidential_vm, hyperv_isolation_matches_only_the_wanted_type) {
  stub_sim_cpu cpu;
  load(cpu, {.hv = HYPERV, .hv_isolation = HYPERV_ISOLATION_TYPE_TDX});
  EXPECT_TRUE(hyperv_isolation_matches(HYPERV_ISOLATION_TYPE_TDX));
  EXPECT_FALSE(hyperv_isolation_matches(HYPERV_ISOLATION_TYPE_SNP));
}

}  // namespace
