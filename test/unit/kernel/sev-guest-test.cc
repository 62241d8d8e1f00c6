// The SEV guest core and SEV-SNP on the simulated confidential machine: detection, the GHCB MSR
// protocol, the GHCB exchange, termination, the CC blob and its CPUID table, page validation and
// page-state changes.

#include "kernel/decompressor/sev-guest.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>

#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/memory-acceptance.h"
#include "kernel/decompressor/sev-snp.h"
#include "test/sim-cpu/kernel-sev-machine.h"
#include "test/unit/kernel/kernel-test-env.h"

namespace {

// Runs the guest code on a simulated processor and hypervisor, then checks both the globals it
// leaves behind and the exact requests the machine recorded. The fixture clears those globals
// around each test, since they outlive it. Most tests first describe a guest (CPUID, status MSR,
// and for SNP a blob in low memory), may then break one detail of it, and call the entry point
// last. Paths that end the guest exit the process, so they run as death tests in a child and are
// judged by exit code and output. The CPUID table tests bypass detection and hand the blob over
// directly.
constexpr uint32_t CPUID_SEV_LEAF = 0x8000001f;
constexpr uint64_t SEV = SEV_STATUS_SEV;
constexpr uint64_t SEV_ES = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
constexpr uint64_t SNP = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SNP;

// Memory below 4 GiB, as the page's 32-bit fields need: the CC blob, its CPUID page, the secrets
// page, the calling area and an extra-data node naming the blob.
struct low_memory {
  // Page 0 holds the CPUID table, page 1 the secrets, page 2 the calling area, and page 3 the blob
  // with the extra-data node 64 bytes in.
  static constexpr size_t SIZE = 6 * 4096;
  uint8_t* base;
  low_memory() {
    // MAP_32BIT keeps the mapping low enough for the cast to uint32_t in snp_blob to lose nothing.
    // Anonymous memory starts zeroed, so the table's count begins at 0 and the secrets page names
    // no SVSM until under_svsm fills it.
    base = static_cast<uint8_t*>(
        mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    if (base == MAP_FAILED)
      std::abort();
  }
  ~low_memory() { munmap(base, SIZE); }
  cpuid_value_table* cpuid_page() { return reinterpret_cast<cpuid_value_table*>(base); }
  uint8_t* secrets() { return base + 4096; }
  uint8_t* calling_area() { return base + 2 * 4096; }
  cc_blob* blob() { return reinterpret_cast<cc_blob*>(base + 3 * 4096); }
  extra_data_node* node() { return reinterpret_cast<extra_data_node*>(base + 3 * 4096 + 64); }
  uint64_t address(const void* p) const { return reinterpret_cast<uintptr_t>(p); }
};

// Puts every global back to its state before detection. Without this a cached answer such as
// snp_known, or an old CPUID table copy, would carry over into the next test or the next case of a
// loop.
void reset_sev_state() {
  ghcb_protocol_version = 0;
  active_ghcb = nullptr;
  snp_cache_evict_needed = false;
  snp_known = false;
  encryption_mask = 0;
  guest_encryption_status = 0;
  std::memset(&cpuid_table_copy, 0, sizeof(cpuid_table_copy));
  cpuid_standard_limit = cpuid_hypervisor_limit = cpuid_extended_limit = 0;
  svsm_vmpl = 0;
  svsm_calling_area = 0;
  taken_cc_blob = 0;
}

// The using declarations make the base fixture's cpu and page public, because the termination
// cases reach them from free functions and lambdas.
class sev_test : public kernel_test {
 public:
  using kernel_test::cpu;
  using kernel_test::page;
  // Works on the base fixture's cpu, which is constructed before this member.
  sev_machine machine{cpu};
  low_memory low;

  sev_test() { reset_sev_state(); }
  ~sev_test() override { reset_sev_state(); }

  // A processor that reports SEV with the encryption bit at 47 and the given status.
  void guest(uint64_t status, uint32_t sev_eax = 0x2) {
    // The highest extended leaf is the SEV leaf itself, just enough for that leaf to count as
    // present. Its EBX of 47 is what later gives a mask of 1 << 47.
    cpu.cpuid_leaves[{0x80000000, 0}] = {CPUID_SEV_LEAF, 0, 0, 0};
    cpu.cpuid_leaves[{CPUID_SEV_LEAF, 0}] = {sev_eax, 47, 0, 0};
    cpu.msrs[SEV_STATUS_MSR] = status;
  }

  // Appends without looking for an equal leaf, so a test can build tables with duplicates and the
  // order of calls is the order of entries. Entries have to be added before the blob is taken,
  // because the lookups work on a copy.
  void add_entry(uint32_t leaf, uint32_t subleaf, std::array<uint32_t, 4> regs, uint64_t xcr0 = 0) {
    cpuid_value_table* t = low.cpuid_page();
    cpuid_value_entry& e = t->entries[t->count++];
    e = {};
    e.leaf = leaf;
    e.subleaf = subleaf;
    e.xcr0_in = xcr0;
    e.eax = regs[0];
    e.ebx = regs[1];
    e.ecx = regs[2];
    e.edx = regs[3];
  }

  // A valid CC blob at VMPL 0, named by the page's extra-data chain.
  void snp_blob() {
    // Sets the status MSR to SNP, so a test that wants another status must write it after this
    // call. The same goes for the blob's fields, which are rewritten here.
    guest(SNP);
    cc_blob* b = low.blob();
    *b = {};
    b->magic = CC_BLOB_MAGIC;
    b->cpuid_address = low.address(low.cpuid_page());
    b->cpuid_length = 0x1000;
    b->secrets_address = low.address(low.secrets());
    b->secrets_length = 0x1000;
    // Leaf 0 becomes entry 0 and the SEV leaf entry 1. The SVSM test finds them in the copy by
    // these indexes.
    add_entry(0, 0, {0xd, 0, 0, 0});
    add_entry(CPUID_SEV_LEAF, 0, {0x1f, 47, 0, 0});
    extra_data_node* n = low.node();
    *n = {};
    n->type = EXTRA_DATA_CC_BLOB;
    n->length = 4;
    auto blob_address = static_cast<uint32_t>(low.address(b));
    // The node's payload, the blob's 32-bit address, follows directly after its header, which is
    // why the length is 4.
    std::memcpy(reinterpret_cast<uint8_t*>(n) + sizeof(*n), &blob_address, 4);
    page.setup_header.extra_data_head = low.address(n);
  }

  // Below VMPL 0, with an SVSM named by the secrets page.
  void under_svsm(uint8_t vmpl = 2) {
    // The secrets page and the machine have to agree: this flag puts the simulated guest below
    // VMPL 0, while the fields below tell the guest code where its SVSM is. A size of zero would
    // mean there is no SVSM.
    machine.at_vmpl0 = false;
    uint64_t size = 0x10000;
    uint64_t area = low.address(low.calling_area());
    std::memcpy(low.secrets() + SECRETS_SVSM_SIZE, &size, 8);
    std::memcpy(low.secrets() + SECRETS_SVSM_CALLING_AREA, &area, 8);
    low.secrets()[SECRETS_SVSM_GUEST_VMPL] = vmpl;
    machine.svsm_calling_area_msr = area;
  }

  // Keeps only the values written under the MSR protocol, in the order sent. Exits made through a
  // GHCB are left out.
  std::vector<uint64_t> msr_requests() const {
    std::vector<uint64_t> r;
    for (const sev_request& q : machine.requests)
      if (!q.through_ghcb)
        r.push_back(q.msr);
    return r;
  }
};

// ---- Detection ----------------------------------------------------------------------------------

TEST_F(sev_test, detection_sets_the_mask_and_talks_only_as_far_as_the_status_asks) {
  struct detection_case {
    const char* name;
    uint32_t max_extended;
    uint32_t sev_eax;
    uint64_t status;
    uint64_t want_mask;
    // The MSR requests expected in order; an empty list means the hypervisor must not be
    // contacted.
    std::vector<uint64_t> want_requests;
  };
  const detection_case cases[] = {
      // The status MSR is not listed for the first two: a read would end the test.
      {"highest extended leaf 0x8000001e", 0x8000001e, 0x2, 0, 0, {}},
      {"SEV not in CPUID", CPUID_SEV_LEAF, 0x0, 0, 0, {}},
      {"status without SEV", CPUID_SEV_LEAF, 0x2, 0, 0, {}},
      {"SEV alone: no negotiation, no GHCB", CPUID_SEV_LEAF, 0x2, SEV, uint64_t{1} << 47, {}},
      {"SEV-ES negotiates", CPUID_SEV_LEAF, 0x2, SEV_ES, uint64_t{1} << 47, {0x002}},
  };
  for (const detection_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sev_state();
    machine.requests.clear();
    cpu.msrs.clear();
    cpu.cpuid_leaves[{0x80000000, 0}] = {c.max_extended, 0, 0, 0};
    cpu.cpuid_leaves[{CPUID_SEV_LEAF, 0}] = {c.sev_eax, 47, 0, 0};
    // The name is compared as a std::string because comparing two char pointers would compare
    // addresses. The case needs the MSR listed with value 0, which c.status alone cannot tell from
    // an MSR left out.
    if (c.status || c.name == std::string("status without SEV"))
      cpu.msrs[SEV_STATUS_MSR] = c.status;
    // A leftover value in the page must not survive, even when no SEV is found, so the field
    // starts nonzero.
    page.cc_blob_pointer = 0x1234;
    setup_sev_guest(&page);
    EXPECT_EQ(page.cc_blob_pointer, 0u);
    EXPECT_EQ(encryption_mask, c.want_mask);
    EXPECT_EQ(msr_requests(), c.want_requests);
  }
}

// Zero stands for no encryption bit. With the status cleared the answer drops to 0 although CPUID
// still reports 47.
TEST_F(sev_test, encryption_bit_position_needs_cpuid_and_the_status) {
  guest(SEV);
  EXPECT_EQ(encryption_bit_position(), 47u);
  cpu.msrs[SEV_STATUS_MSR] = 0;
  EXPECT_EQ(encryption_bit_position(), 0u);
  cpu.cpuid_leaves[{0x80000000, 0}] = {0x8000001e, 0, 0, 0};
  EXPECT_EQ(encryption_bit_position(), 0u);
}

TEST_F(sev_test, version_is_the_highest_offered_up_to_two) {
  struct version_case {
    uint16_t low, high;
    bool agreed;
    uint16_t version;
  };
  // The result is the smaller of 2 and the highest version offered, provided the range reaches
  // into 1 to 2. For 1..5 that is 2. The range 3..5 starts too high and 0..0 ends too low, so both
  // fail and leave the version at 0.
  for (const version_case& c :
       {version_case{1, 5, true, 2}, {1, 1, true, 1}, {2, 2, true, 2}, {3, 5, false, 0}, {0, 0, false, 0}}) {
    SCOPED_TRACE(testing::Message() << c.low << ".." << c.high);
    // Cleared for each case, so that a version agreed earlier cannot hide a failed negotiation.
    ghcb_protocol_version = 0;
    machine.version_min = c.low;
    machine.version_max = c.high;
    EXPECT_EQ(agree_ghcb_version(), c.agreed);
    EXPECT_EQ(ghcb_protocol_version, c.version);
  }
}

TEST_F(sev_test, rejected_features_only_under_snp) {
  // 0x7 is SEV, SEV-ES and SNP together; bit 3 is a feature the guest rejects, so it alone comes
  // back.
  EXPECT_EQ(rejected_snp_features(0x7 | 0x8), 0x8u);
  // Every bit but SNP is set, and still nothing is rejected: without bit 2 the other features are
  // not judged.
  EXPECT_EQ(rejected_snp_features(~uint64_t{4}), 0u);
  EXPECT_EQ(rejected_snp_features(0x7 | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 11) | (1u << 14) | (1u << 17) |
                                  (1u << 18) | (1u << 23)),
            0u);
  EXPECT_EQ(rejected_snp_features(~uint64_t{0}), SNP_FEATURES_REJECTED_MASK);
}

TEST_F(sev_test, snp_features_with_a_valid_table_set_the_mask) {
  snp_blob();
  // Bit 0 is the only feature offered, which is enough at VMPL 0. Below it the same value ends in
  // termination, as the case svsm_without_multi_vmpl shows.
  machine.features = 0x1;
  setup_sev_guest(&page);
  EXPECT_EQ(encryption_mask, uint64_t{1} << 47);
  EXPECT_EQ(page.cc_blob_pointer, low.address(low.blob()));
  EXPECT_EQ(ghcb_protocol_version, 2);
  // The version is negotiated before the features are asked for.
  EXPECT_EQ(msr_requests(), (std::vector<uint64_t>{0x002, 0x080}));
  EXPECT_EQ(cpuid_standard_limit, 0xdu);
}

TEST_F(sev_test, svsm_from_the_secrets_page_marks_the_table) {
  snp_blob();
  under_svsm(3);
  setup_sev_guest(&page);
  EXPECT_EQ(svsm_vmpl, 3);
  EXPECT_EQ(svsm_calling_area, low.address(low.calling_area()));
  // Bit 28 was not in the entry's original EAX of 0x1f, so it must have been added to the copy.
  // Entry 0 is another leaf and has to stay as it was.
  EXPECT_NE(cpuid_table_copy.entries[1].eax & (1u << 28), 0u);
  EXPECT_EQ(cpuid_table_copy.entries[0].eax & (1u << 28), 0u);
}

TEST_F(sev_test, late_svsm_discovery_takes_the_calling_area_msr) {
  // There is no blob here: bit 28 of the SEV leaf is what announces the SVSM, and the calling area
  // comes from the MSR. With no secrets page to read the level from, svsm_vmpl becomes 0xff.
  guest(SNP, 0x2 | (1u << 28));
  machine.svsm_calling_area_msr = 0x7000;
  EXPECT_TRUE(snp_in_force());
  EXPECT_EQ(svsm_vmpl, 0xff);
  EXPECT_EQ(svsm_calling_area, 0x7000u);
  cpu.msrs[SEV_STATUS_MSR] = 0;  // cached once true
  EXPECT_TRUE(snp_in_force());
}

TEST_F(sev_test, blob_above_4_gib_is_not_truncated_into_the_page) {
  snp_blob();
  // The heap buffer gets a copy of a valid blob, so only its address differs from the ordinary
  // case.
  std::vector<uint8_t> high(sizeof(cc_blob) + 64);
  auto* b = reinterpret_cast<cc_blob*>(high.data());
  ASSERT_GT(low.address(b) >> 32, 0u) << "the host heap is expected above 4 GiB";
  std::memcpy(b, low.blob(), sizeof(cc_blob));
  use_serial();
  take_cc_blob(b, &page);
  EXPECT_EQ(page.cc_blob_pointer, 0u);
  EXPECT_NE(serial_text().find("CC blob above 4 GiB"), std::string::npos);
  // The full 64-bit address is still kept in the global; only the page's 32-bit field is left at
  // 0.
  EXPECT_EQ(taken_cc_blob, low.address(b));
}

// ---- Termination --------------------------------------------------------------------------------

struct termination_case {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores,
  // and must be unique.
  const char* name;
  std::function<void(sev_test&)> run;
  // Used as a regular expression searched for in the child's stderr. The closing newline pins the
  // end of the line, so that a longer request value does not match by its first digits.
  const char* message;  // what the simulated hypervisor prints for the request
};

class sev_termination_test : public sev_test, public ::testing::WithParamInterface<termination_case> {};

TEST_P(sev_termination_test, terminates_with_its_exact_request) {
  const termination_case& c = GetParam();
  // The child process takes all changes to the globals with it. If run returns instead of exiting,
  // the test fails.
  EXPECT_EXIT(c.run(*this), testing::ExitedWithCode(SEV_TERMINATED_EXIT), c.message);
}

void setup(sev_test& t) {
  setup_sev_guest(&t.page);
}

// An MSR termination request is 0x100 with the set at bit 12 and the code at bit 16. Set 1 with
// code 3 gives 0x30000 + 0x1000 + 0x100 = 0x31100. In the first case the set 0x13 is cut to 3 and
// the code 0x1ff to 0xff, giving 0xff3100.
const termination_case TERMINATIONS[] = {
    {"request_termination_masks_set_and_code", [](sev_test&) { request_termination(0x13, 0x1ff); },
     "terminate set=3 code=255 request=0xff3100\n"},
    {"sev_es_versions_3_to_5",
     [](sev_test& t) {
       t.guest(SEV_ES);
       t.machine.version_min = 3;
       t.machine.version_max = 5;
       setup(t);
     },
     "terminate set=0 code=1 request=0x10100\n"},
    {"sev_es_info_answered_with_another_code",
     [](sev_test& t) {
       t.guest(SEV_ES);
       // A value returned here replaces the simulator's answer, and nullopt lets the simulator
       // answer itself. The upper half offers versions 1 to 2, which would be acceptable, so only
       // the response code 3 in the low bits makes the negotiation fail.
       t.machine.inject_msr = [](uint64_t r) -> std::optional<uint64_t> {
         return r == 0x002 ? std::optional<uint64_t>(0x0002000100000003) : std::nullopt;
       };
       setup(t);
     },
     "terminate set=0 code=1 request=0x10100\n"},
    {"snp_with_version_1",
     [](sev_test& t) {
       t.snp_blob();
       // Version 1 is enough for SEV-ES, so the negotiation itself succeeds. It is SNP that needs
       // version 2, hence code 2 and not code 1.
       t.machine.version_max = 1;
       setup(t);
     },
     "terminate set=0 code=2 request=0x20100\n"},
    {"snp_hypervisor_without_snp",
     [](sev_test& t) {
       t.snp_blob();
       // Some feature bit is set, but not bit 0, which SNP needs.
       t.machine.features = 0x20;
       setup(t);
     },
     "terminate set=0 code=2 request=0x20100\n"},
    {"svsm_without_multi_vmpl",
     [](sev_test& t) {
       t.snp_blob();
       t.under_svsm();
       t.machine.features = 0x1;
       setup(t);
     },
     "terminate set=1 code=3 request=0x31100\n"},
    {"snp_without_a_cc_blob",
     [](sev_test& t) {
       // The status promises SNP, but the page's extra-data chain is empty, so there is no blob to
       // find. The next case has no page to search at all and must end the same way.
       t.guest(SNP);
       setup(t);
     },
     "terminate set=1 code=4 request=0x41100\n"},
    {"snp_without_a_page",
     [](sev_test& t) {
       t.guest(SNP);
       setup_sev_guest(nullptr);
     },
     "terminate set=1 code=4 request=0x41100\n"},
    {"blob_magic_wrong",
     [](sev_test& t) {
       t.snp_blob();
       t.low.blob()->magic = 0x45444d42;
       setup(t);
     },
     "terminate set=0 code=2 request=0x20100\n"},
    {"cpuid_count_0",
     [](sev_test& t) {
       t.snp_blob();
       t.low.cpuid_page()->count = 0;
       setup(t);
     },
     "terminate set=1 code=4 request=0x41100\n"},
    {"cpuid_count_65",
     [](sev_test& t) {
       t.snp_blob();
       // No 65 entries are written; the count alone is enough for the table to be refused.
       t.low.cpuid_page()->count = 65;
       setup(t);
     },
     "terminate set=1 code=4 request=0x41100\n"},
    {"cpuid_page_length_0xfff",
     [](sev_test& t) {
       t.snp_blob();
       // One byte short of the full page that snp_blob states.
       t.low.blob()->cpuid_length = 0xfff;
       setup(t);
     },
     "terminate set=1 code=4 request=0x41100\n"},
    {"cpuid_page_wrapping_the_address_space",
     [](sev_test& t) {
       t.snp_blob();
       // The address is 0xfffffffffffff800, so adding the length of 0x1000 wraps to 0x800 and the
       // end lies below the start.
       t.low.blob()->cpuid_address = ~uint64_t{0} - 0x7ff;
       setup(t);
     },
     "terminate set=1 code=4 request=0x41100\n"},
    {"secrets_page_not_4_kib",
     [](sev_test& t) {
       t.snp_blob();
       t.under_svsm();
       t.low.blob()->secrets_length = 0x800;
       setup(t);
     },
     "terminate set=1 code=6 request=0x61100\n"},
    {"no_svsm_below_vmpl_0",
     [](sev_test& t) {
       t.snp_blob();
       t.under_svsm();
       // Only the size is cleared. The calling area and the level still look valid, so the zero
       // size alone decides that there is no SVSM.
       std::memset(t.low.secrets() + SECRETS_SVSM_SIZE, 0, 8);
       setup(t);
     },
     "terminate set=1 code=7 request=0x71100\n"},
    {"svsm_reports_vmpl_0",
     [](sev_test& t) {
       t.snp_blob();
       // A guest that is not at VMPL 0 cannot be told by its SVSM that it is, so the contradiction
       // is fatal.
       t.under_svsm(0);
       setup(t);
     },
     "terminate set=1 code=8 request=0x81100\n"},
    {"calling_area_not_aligned",
     [](sev_test& t) {
       t.snp_blob();
       t.under_svsm();
       uint64_t area = t.low.address(t.low.calling_area()) + 8;
       std::memcpy(t.low.secrets() + SECRETS_SVSM_CALLING_AREA, &area, 8);
       setup(t);
     },
     "terminate set=1 code=9 request=0x91100\n"},
    {"late_calling_area_not_aligned",
     [](sev_test& t) {
       t.guest(SNP, 0x2 | (1u << 28));
       // The same alignment rule as for the secrets page holds when the area comes from the MSR:
       // 0x7000 is accepted in the test of late discovery, and 0x7008 is not.
       t.machine.svsm_calling_area_msr = 0x7008;
       snp_in_force();
     },
     "terminate set=1 code=9 request=0x91100\n"},
    {"registration_refused",
     [](sev_test& t) {
       t.machine.inject_msr = [](uint64_t r) -> std::optional<uint64_t> {
         // For page 0x5000 the answer is 0x5000 + 0x1013 = 0x6013. The response code 0x013 is
         // right but the page is not the one asked for, so the registration counts as refused.
         return (r & 0xfff) == 0x012 ? std::optional<uint64_t>((r & ~uint64_t{0xfff}) + 0x1013) : std::nullopt;
       };
       register_ghcb_page(0x5000);
     },
     "terminate set=1 code=0 request=0x1100\n"},
    {"hypervisor_cpuid_fails",
     [](sev_test& t) {
       t.machine.inject_msr = [](uint64_t r) -> std::optional<uint64_t> {
         // The low 12 bits are not the CPUID response code 0x005, so the first register already
         // fails.
         return (r & 0xfff) == 0x004 ? std::optional<uint64_t>(0xfff) : std::nullopt;
       };
       vc_cpuid_leaf leaf = {1, 0, 0, 0, 0, 0};
       hypervisor_cpuid_or_terminate(nullptr, &leaf);
     },
     "terminate set=1 code=5 request=0x51100\n"},
    {"page_state_change_refused",
     [](sev_test& t) {
       t.guest(SNP);
       // Set by hand because setup_sev_guest does not run here, and the page-state functions do
       // nothing without SNP in this global.
       guest_encryption_status = SNP;
       t.machine.inject_msr = [](uint64_t r) -> std::optional<uint64_t> {
         // The response code 0x015 is right; the refusal is the nonzero error in the upper 32
         // bits.
         return (r & 0xfff) == 0x014 ? std::optional<uint64_t>(0x0000000100000015) : std::nullopt;
       };
       page_to_shared(0x40000);
     },
     "terminate set=1 code=1 request=0x11100\n"},
    {"already_private_page_made_private",
     [](sev_test& t) {
       t.guest(SNP);
       guest_encryption_status = SNP;
       t.machine.inject_msr = [](uint64_t r) -> std::optional<uint64_t> {
         // An error field of zero lets the state change pass, so it is the validation after it
         // that ends the guest, with code 2 instead of the code 1 of the case before.
         return (r & 0xfff) == 0x014 ? std::optional<uint64_t>(0x015) : std::nullopt;
       };
       page_to_private(0x40000);
     },
     "terminate set=1 code=2 request=0x21100\n"},
    {"svsm_validation_fails",
     [](sev_test& t) {
       t.under_svsm();
       // Unlike the busy answer 0x80000007, this one is not retried.
       t.machine.svsm_rax = 0x80001003;
       calling_area_request(0x40000, true, t.low.calling_area(), t.low.address(t.low.calling_area()));
     },
     "terminate set=1 code=2 request=0x21100\n"},
    {"svsm_leaves_the_call_pending",
     [](sev_test& t) {
       t.under_svsm();
       // A call still marked pending was not taken by the SVSM, so its registers must not be read
       // as a result.
       t.machine.svsm_leaves_pending = true;
       calling_area_request(0x40000, true, t.low.calling_area(), t.low.address(t.low.calling_area()));
     },
     "terminate set=1 code=2 request=0x21100\n"},
    {"rejected_features_through_the_ghcb",
     [](sev_test&) {
       guest_encryption_status = 0x7 | 0x8;
       ghcb_protocol_version = 2;
       // The request is then the GHCB's own page address, which differs from build to build. The
       // pattern therefore fixes just the twelve zero bits at its end.
       active_ghcb = decompressor_ghcb;
       std::memset(decompressor_ghcb + GHCB_VALID_BITMAP, 0xff, 16);  // stale marks are cleared
       terminate_on_rejected_features();
     },
     "terminate set=0 code=2 request=0x[0-9a-f]+000 info2=0x8 version=2 usage=0 valid=1\n"},
    {"rejected_features_over_the_msr_below_version_2",
     [](sev_test&) {
       guest_encryption_status = 0x7 | 0x8;
       // A GHCB is active, but below version 2 the rejected bits cannot be reported through it, so
       // the plain MSR request is used.
       ghcb_protocol_version = 1;
       active_ghcb = decompressor_ghcb;
       terminate_on_rejected_features();
     },
     "terminate set=0 code=2 request=0x20100\n"},
};

INSTANTIATE_TEST_SUITE_P(reasons, sev_termination_test, ::testing::ValuesIn(TERMINATIONS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(sev_test, blob_disagreeing_with_cpuid_or_the_status_halts_with_its_message) {
  snp_blob();
  // Written after snp_blob, which had set it to SNP. The blob now claims more than the status, and
  // the guest halts with a message instead of sending a termination request.
  cpu.msrs[SEV_STATUS_MSR] = SEV_ES;
  // A death test matches on stderr, so the serial output has to be mirrored there.
  use_mirrored_serial();
  EXPECT_EXIT(setup_sev_guest(&page), testing::ExitedWithCode(SIM_HALT_EXIT),
              "SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
}

TEST_F(sev_test, rejected_features_return_when_there_are_none) {
  guest_encryption_status = SNP | (1u << 23);
  terminate_on_rejected_features();
  // Bit 3 would be rejected under SNP, but this status lacks SNP.
  guest_encryption_status = SEV_ES | 0x8;
  terminate_on_rejected_features();
  EXPECT_TRUE(machine.requests.empty());
}

TEST_F(sev_test, retiring_needs_rdrand) {
  // Needed to reach the RDRAND check at all: without an active GHCB the function returns at once.
  active_ghcb = decompressor_ghcb;
  use_mirrored_serial();
  EXPECT_EXIT(retire_ghcb_page(), testing::ExitedWithCode(SIM_HALT_EXIT),
              "RDRAND instruction not supported - no trusted source of randomness available");
}

TEST_F(sev_test, encryption_bit_check_reads_the_word_through_the_new_root_and_restores) {
  cpu.cr3 = 0x1000;
  cpu.cr4 = 0x20 | 0x80;
  EXPECT_EQ(check_encryption_bit_works(0x5000), 0x5000u);
  EXPECT_TRUE(cpu.cr3_writes.empty()) << "nothing to prove without an encryption bit";
  encryption_mask = uint64_t{1} << 47;
  guest_encryption_status = SEV;
  cpu.rdrand_results = {std::nullopt, 0x1234};  // retried until it delivers
  EXPECT_EQ(check_encryption_bit_works(0x5000), 0x5000u);
  EXPECT_EQ(cbit_probe_word, 0x1234u);
  // The first write loads the root under test and the second brings the old one back. CR4 must end
  // at its starting value too, 0x20 | 0x80 = 0xa0.
  EXPECT_EQ(cpu.cr3_writes, (std::vector<uint64_t>{0x5000, 0x1000}));
  EXPECT_EQ(cpu.cr4, 0xa0u);
}

TEST_F(sev_test, retiring_without_a_ghcb_does_nothing) {
  retire_ghcb_page();
  EXPECT_TRUE(machine.requests.empty());
  EXPECT_EQ(cpu.rdrand_attempts, 0u);
}

// ---- The MSR protocol's CPUID and the GHCB exchange ---------------------------------------------

TEST_F(sev_test, msr_cpuid_asks_each_register_in_order) {
  // Four different values, so that registers stored in the wrong order would show.
  cpu.cpuid_leaves[{0x80000008, 0}] = {0x11, 0x22, 0x33, 0x44};
  vc_cpuid_leaf leaf = {0x80000008, 0, 0, 0, 0, 0};
  ASSERT_EQ(msr_protocol_cpuid(&leaf), 0);
  EXPECT_EQ((std::array<uint32_t, 4>{leaf.eax, leaf.ebx, leaf.ecx, leaf.edx}),
            (std::array<uint32_t, 4>{0x11, 0x22, 0x33, 0x44}));
  // The leaf is in the upper 32 bits, the register number in bits 31-30 and the request code 0x004
  // in the low bits. EBX is register 1, which adds 0x40000000.
  EXPECT_EQ(msr_requests(),
            (std::vector<uint64_t>{0x8000000800000004, 0x8000000840000004, 0x8000000880000004, 0x80000008c0000004}));
}

TEST_F(sev_test, msr_cpuid_refuses_sub_leaves_and_bad_answers) {
  // The MSR request has no room for a sub-leaf, so a nonzero one is refused with -22 (EINVAL) for
  // a leaf that has sub-leaves. A bad answer from the hypervisor gives -5 (EIO) instead.
  vc_cpuid_leaf sub = {0x7, 1, 0, 0, 0, 0};
  EXPECT_EQ(msr_protocol_cpuid(&sub), -22);
  vc_cpuid_leaf zero_sub = {0x7, 0, 0, 0, 0, 0};
  EXPECT_EQ(msr_protocol_cpuid(&zero_sub), 0);
  vc_cpuid_leaf other = {0x2, 5, 0, 0, 0, 0};  // no sub-leaves: the sub-leaf is ignored
  EXPECT_EQ(msr_protocol_cpuid(&other), 0);
  // The response code 0x005 is right, but bit 12 is set where zeros are required.
  machine.inject_msr = [](uint64_t) -> std::optional<uint64_t> { return 0x1000000000001005; };
  uint32_t value = 0;
  EXPECT_EQ(msr_protocol_cpuid32(1, 0, &value), -5);  // bits 29-12 set
  machine.inject_msr = [](uint64_t) -> std::optional<uint64_t> { return 0x1000000000000006; };
  EXPECT_EQ(msr_protocol_cpuid(&other), -5);
  EXPECT_EQ(msr_protocol_cpuid32(1, 0, &value), -5);
}

TEST_F(sev_test, ghcb_exchange_classifies_the_answer) {
  struct exchange_case {
    const char* name;
    uint64_t info1, info2;
    int want;
    vc_exception_slot want_slot;
  };
  // An event to forward needs bit 31 (valid), type 3 in bits 10-8 and vector 13 or 6. In
  // 0x0000001280000b0d the low byte gives vector 13, bit 11 says that an error code is present,
  // and the upper half holds it: 0x12. Anything else with info1 of 1 is a hypervisor error and
  // leaves the slot at zero.
  const exchange_case cases[] = {
      {"success", 0, 0, GHCB_RESULT_SUCCESS, {}},
      {"#GP with error code", 1, 0x0000001280000b0d, GHCB_RESULT_FORWARD_EXCEPTION, {13, 0x12}},
      {"#UD", 1, 0x80000306, GHCB_RESULT_FORWARD_EXCEPTION, {6, 0}},
      {"info1 1 and no valid event", 1, 0x0000030d, GHCB_RESULT_HYPERVISOR_ERROR, {}},
      {"info1 1 and a #PF", 1, 0x80000b0e, GHCB_RESULT_HYPERVISOR_ERROR, {}},
      {"info1 1 and an interrupt type", 1, 0x8000000d, GHCB_RESULT_HYPERVISOR_ERROR, {}},
      {"info1 2", 2, 0, GHCB_RESULT_HYPERVISOR_ERROR, {}},
      {"only the low half of info1 counts", 0x100000000, 0, GHCB_RESULT_SUCCESS, {}},
  };
  // Page alignment is required because the address itself is written to the MSR, whose low 12 bits
  // carry the codes of the MSR protocol.
  alignas(4096) static uint8_t ghcb[4096];
  ghcb_protocol_version = 2;
  for (const exchange_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(ghcb, 0, sizeof(ghcb));
    machine.requests.clear();
    // Plays the hypervisor by overwriting the exit information. The machine has recorded the
    // guest's own values by then, so the checks below still see 5 and 6.
    machine.on_ghcb_exit = [&](uint8_t* p) {
      std::memcpy(p + GHCB_SW_EXIT_INFO_1, &c.info1, 8);
      std::memcpy(p + GHCB_SW_EXIT_INFO_2, &c.info2, 8);
    };
    vc_exception_slot slot = {};
    EXPECT_EQ(ghcb_exchange(ghcb, &slot, 0x72, 0x5, 0x6), c.want);
    EXPECT_EQ(slot.vector, c.want_slot.vector);
    EXPECT_EQ(slot.error_code, c.want_slot.error_code);
    ASSERT_EQ(machine.requests.size(), 1u);
    const sev_request& r = machine.requests[0];
    EXPECT_TRUE(r.through_ghcb);
    EXPECT_EQ(r.msr, reinterpret_cast<uintptr_t>(ghcb));
    EXPECT_EQ((std::array<uint64_t, 3>{r.exit_code, r.info1, r.info2}), (std::array<uint64_t, 3>{0x72, 5, 6}));
    EXPECT_TRUE(r.exit_fields_valid);
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(r.usage, 0u);
  }
}

// ---- The CPUID table ----------------------------------------------------------------------------

class cpuid_table_test : public sev_test {
 protected:
  std::vector<vc_cpuid_leaf> asked;
  // Stands in for the hypervisor. It notes the leaf before answering, and gives each register its
  // own pattern, so a result shows which bytes came from here and which from the table.
  static void query(void* context, vc_cpuid_leaf* leaf) {
    auto* self = static_cast<cpuid_table_test*>(context);
    self->asked.push_back(*leaf);
    leaf->eax = 0xaaaaaaaa;
    leaf->ebx = 0xbbbbbbbb;
    leaf->ecx = 0xcccccccc;
    leaf->edx = 0xdddddddd;
  }
  // Takes the table built in low memory.
  void take() {
    snp_blob_table_only();
    take_cc_blob(low.blob(), &page);
  }
  void snp_blob_table_only() {
    cc_blob* b = low.blob();
    *b = {};
    b->magic = CC_BLOB_MAGIC;
    b->cpuid_address = low.address(low.cpuid_page());
    b->cpuid_length = 0x1000;
  }
  vc_cpuid_leaf ask(uint32_t leaf, uint32_t subleaf, int want_status = 0) {
    // The registers start as 1 to 4, so an expected zero proves that the function wrote it.
    vc_cpuid_leaf l = {leaf, subleaf, 1, 2, 3, 4};
    EXPECT_EQ(emulate_cpuid(query, this, &l), want_status) << std::hex << leaf << "/" << subleaf;
    return l;
  }
  static std::array<uint32_t, 4> regs(const vc_cpuid_leaf& l) { return {l.eax, l.ebx, l.ecx, l.edx}; }
};

TEST_F(cpuid_table_test, no_table_leaves_the_answer_to_the_caller) {
  // The copy's count is 0 after the reset. The status -95 (EOPNOTSUPP) tells the caller to get the
  // answer some other way.
  ask(0x1, 0, -95);
  EXPECT_TRUE(asked.empty());
}

TEST_F(cpuid_table_test, limits_come_from_the_last_entry_of_each_range) {
  add_entry(0x80000000, 0, {0x80000008, 0, 0, 0});
  add_entry(0x40000000, 0, {0x40000010, 0, 0, 0});
  add_entry(0, 0, {0x10, 0, 0, 0});
  // A second entry for the same leaf: its limit replaces the 0x80000008 of the first.
  add_entry(0x80000000, 0, {0x8000001f, 0, 0, 0});
  take();
  EXPECT_EQ(cpuid_standard_limit, 0x10u);
  EXPECT_EQ(cpuid_hypervisor_limit, 0x40000010u);
  EXPECT_EQ(cpuid_extended_limit, 0x8000001fu);
}

TEST_F(cpuid_table_test, answers_follow_the_table_and_its_adjustments) {
  // Limits of 0x10 and 0x8000001e decide what counts as missing but in range (leaf 7) and what as
  // beyond every range (leaves 0x11 and 0x80000021).
  add_entry(0, 0, {0x10, 0, 0, 0});
  add_entry(0x80000000, 0, {0x8000001e, 0, 0, 0});
  // In the answer the top byte of EBX comes from the hypervisor, turning 0x12345678 into
  // 0xbb345678. EDX bit 9 is taken from 0xdddddddd, where it is clear, so 0x200 becomes 0.
  add_entry(0x1, 0, {0x00a00f11, 0x12345678, 0x1, 0x200});
  add_entry(0x4, 1, {0x41, 0x42, 0x43, 0x44});
  add_entry(0x4, 2, {0x51, 0x52, 0x53, 0x54});
  add_entry(0x5, 7, {0x61, 0x62, 0x63, 0x64});
  add_entry(0x8000001e, 0, {0x1, 0x1100, 0x2200, 0x5});
  take();
  cpu.cr4 = 0x20 | (1u << 18) | (1u << 22);
  cpu.xcrs[0] = 0x3;

  // Leaf 1: the APIC id and APIC bit from the hypervisor, OSXSAVE from CR4.
  EXPECT_EQ(regs(ask(0x1, 0)), (std::array<uint32_t, 4>{0x00a00f11, 0xbb345678, 0x1 | (1u << 27), 0}));
  // Sub-leaf indexed: the sub-leaf must match; otherwise it is ignored.
  EXPECT_EQ(regs(ask(0x4, 2)), (std::array<uint32_t, 4>{0x51, 0x52, 0x53, 0x54}));
  // The entry was added with sub-leaf 7, yet a query for sub-leaf 0 finds it, since leaf 5 has no
  // sub-leaves.
  EXPECT_EQ(regs(ask(0x5, 0)), (std::array<uint32_t, 4>{0x61, 0x62, 0x63, 0x64}));
  // Missing but in range: zeros, adjusted (leaf 7 reports OSPKE from CR4).
  EXPECT_EQ(regs(ask(0x4, 3)), (std::array<uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(regs(ask(0x7, 0)), (std::array<uint32_t, 4>{0, 0, 1u << 4, 0}));
  // Beyond every range: zeros without adjustment, the hypervisor not asked.
  asked.clear();
  EXPECT_EQ(regs(ask(0x11, 0)), (std::array<uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(regs(ask(0x80000021, 0)), (std::array<uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_TRUE(asked.empty());
  // Leaf 0xB: the x2APIC id from the hypervisor, asked with sub-leaf 0.
  EXPECT_EQ(ask(0xb, 1).edx, 0xddddddddu);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().subleaf, 0u);
  // Leaf 0x8000001E: EAX, and the low bytes of EBX and ECX, from the hypervisor.
  EXPECT_EQ(regs(ask(0x8000001e, 0)), (std::array<uint32_t, 4>{0xaaaaaaaa, 0x11bb, 0x22cc, 0x5}));
}

TEST_F(cpuid_table_test, xsave_size_for_the_enabled_features) {
  add_entry(0, 0, {0xd, 0, 0, 0});
  add_entry(0xd, 0, {0x7, 0, 0, 0}, 0x1);  // an XCR0 input of 1 counts for sub-leaves 0 and 1
  add_entry(0xd, 1, {0x1, 0, 0, 0}, 0x3);  // XSAVEOPT only: no compacted format
  add_entry(0xd, 2, {256, 576, 0, 0});
  take();
  cpu.cr4 = 0x20 | (1u << 18);
  cpu.xcrs[0] = 0x7;
  // The legacy area and header take 576 bytes, and component 2 adds 256 bytes at offset 576, so
  // 832. Components 0 and 1 are in the legacy area and need no sub-leaf of their own.
  EXPECT_EQ(ask(0xd, 0).ebx, 832u);
  ask(0xd, 1, -22);
  cpu.xcrs[0] = 0xf;  // bit 3 enabled without its sub-leaf
  ask(0xd, 0, -22);
}

TEST_F(cpuid_table_test, xsave_entries_with_other_inputs_do_not_count) {
  add_entry(0, 0, {0xd, 0, 0, 0});
  add_entry(0xd, 0, {0x99, 0, 0, 0}, 0x7);  // XCR0 input 7: skipped
  add_entry(0xd, 0, {0x7, 0, 0, 0}, 0x3);
  add_entry(0xd, 1, {0xb, 0, 0, 0}, 0x3);  // XSAVEC and XSAVES
  add_entry(0xd, 2, {256, 576, 0, 0});
  add_entry(0xd, 2, {999, 0, 0, 0});  // each sub-leaf once
  add_entry(0xd, 11, {16, 0, 0, 0});
  take();
  cpu.cr4 = 0x20 | (1u << 18);
  cpu.xcrs[0] = 0x7;
  // Bit 11 of the XSS MSR enables the component whose sub-leaf has size 16. Its size counts in the
  // compacted format, 576 + 256 + 16 = 848, but not in the standard format of sub-leaf 0, which
  // stays at 832.
  cpu.msrs[0xda0] = 1u << 11;
  vc_cpuid_leaf l = ask(0xd, 0);
  EXPECT_EQ(l.eax, 0x7u);
  EXPECT_EQ(l.ebx, 832u);
  EXPECT_EQ(ask(0xd, 1).ebx, 576u + 256 + 16);  // compacted, with the XSS features
}

// ---- Page states and validation -----------------------------------------------------------------

TEST_F(sev_test, page_to_private_changes_then_validates_and_keeps_the_ghcb_msr) {
  guest(SNP);
  guest_encryption_status = SNP;
  machine.page(0x40000) = {true, false};
  // The MSR protocol uses the same MSR that holds the GHCB's address, so each exchange has to save
  // and restore it.
  machine.ghcb_msr = 0x123000;  // a registered GHCB
  snp_cache_evict_needed = true;
  // The cache eviction reads the page's first and last byte.
  std::vector<uint8_t> bytes(0x1000);
  memory.map(0x40000, bytes.data(), bytes.size());
  page_to_private(0x40000);
  // The operation is at bit 52 (1 for private, 2 for shared), the page address stays in place, and
  // 0x014 is the request code.
  EXPECT_EQ(msr_requests(), (std::vector<uint64_t>{0x0010000000040014}));
  EXPECT_EQ(machine.pvalidates, (std::vector<uint64_t>{0x40000}));
  EXPECT_FALSE(machine.page(0x40000).shared);
  EXPECT_TRUE(machine.page(0x40000).validated);
  EXPECT_EQ(machine.ghcb_msr, 0x123000u);
}

TEST_F(sev_test, page_to_shared_invalidates_first) {
  guest(SNP);
  guest_encryption_status = SNP;
  // Validation is withdrawn while the page is still private, and only then is the hypervisor asked
  // to share it.
  page_to_shared(0x41000);
  EXPECT_EQ(machine.pvalidates, (std::vector<uint64_t>{0x41000}));
  EXPECT_EQ(msr_requests(), (std::vector<uint64_t>{0x0020000000041014}));
  EXPECT_TRUE(machine.page(0x41000).shared);
}

TEST_F(sev_test, page_states_need_snp_and_ranges_go_page_by_page) {
  guest(SEV_ES);
  guest_encryption_status = SEV_ES;
  page_to_private(0x40000);
  EXPECT_TRUE(machine.requests.empty());
  for (uint64_t a : {0x40000ul, 0x41000ul, 0x42000ul})
    machine.page(a) = {true, false};
  // The status is still SEV-ES, yet this range is changed: the check for SNP is in page_to_private
  // and not here, so a caller has to know that SNP is in force. The end lies one byte into the
  // third page, which is therefore included.
  range_to_private(0x40000, 0x42001);
  EXPECT_EQ(msr_requests(), (std::vector<uint64_t>{0x0010000000040014, 0x0010000000041014, 0x0010000000042014}));
  EXPECT_EQ(machine.pvalidates, (std::vector<uint64_t>{0x40000, 0x41000, 0x42000}));
}

// Memory acceptance under SEV-SNP is the same page-by-page change to private and validation.
TEST_F(sev_test, memory_acceptance_under_snp_makes_the_range_private) {
  guest(SNP);
  guest_encryption_status = SNP;
  for (uint64_t a : {0x40000ul, 0x41000ul})
    machine.page(a) = {true, false};
  // The cache eviction after validation reads each page's first and last byte.
  std::vector<uint8_t> bytes(0x2000);
  memory.map(0x40000, bytes.data(), bytes.size());
  // The end is exclusive, so the range covers exactly two pages.
  accept_physical_range(0x40000, 0x42000);
  EXPECT_EQ(msr_requests(), (std::vector<uint64_t>{0x0010000000040014, 0x0010000000041014}));
  EXPECT_EQ(machine.pvalidates, (std::vector<uint64_t>{0x40000, 0x41000}));
  EXPECT_TRUE(machine.page(0x41000).validated);
}

TEST_F(sev_test, svsm_validates_with_interrupts_off_and_busy_answers_retried) {
  under_svsm();
  svsm_vmpl = 2;
  svsm_calling_area = low.address(low.calling_area());
  // Two busy answers and then a success make three calls.
  machine.svsm_busy_answers = 2;
  machine.ghcb_msr = 0x123000;
  cpu.interrupts_enabled = true;
  validate_page(0x40000, 0x40000, true);
  ASSERT_EQ(machine.svsm_calls.size(), 3u);
  for (const sev_svsm_call_record& c : machine.svsm_calls) {
    EXPECT_EQ(c.rax, 1u);
    // The request list starts 8 bytes into the calling area, behind the call-pending byte that is
    // checked at the end.
    EXPECT_EQ(c.rcx, svsm_calling_area + 8);
    // The page address with bit 2 set, which asks for validation rather than its withdrawal.
    EXPECT_EQ(c.entry, 0x40000u | 4);
  }
  EXPECT_EQ(machine.interrupt_flag_at_svsm_call, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_TRUE(cpu.interrupts_enabled);
  EXPECT_EQ(msr_requests(), (std::vector<uint64_t>{0x016, 0x016, 0x016}));
  EXPECT_EQ(machine.ghcb_msr, 0x123000u);
  // Below VMPL 0 the SVSM validates on the guest's behalf, so the guest must not execute the
  // instruction itself.
  EXPECT_TRUE(machine.pvalidates.empty());
  EXPECT_TRUE(machine.page(0x40000).validated);
  EXPECT_EQ(low.calling_area()[0], 0);
}

TEST_F(sev_test, svsm_call_results) {
  under_svsm();
  struct call_case {
    const char* name;
    std::optional<uint64_t> rax;
    std::optional<uint64_t> response;
    int want;
  };
  // Only the busy answer gives -11 (EAGAIN), which tells the caller to retry. The last two cases
  // fail on the MSR response, which must be exactly 0x017: one has another code, the other has the
  // right code with bit 32 set.
  const call_case cases[] = {
      {"success", std::nullopt, std::nullopt, 0},
      {"busy", 0x80000007, std::nullopt, -11},
      {"failure", 0x80001000, std::nullopt, -22},
      {"wrong response code", std::nullopt, 0x015, -22},
      {"response with high bits", std::nullopt, 0x100000017, -22},
  };
  for (const call_case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.svsm_rax = c.rax;
    machine.inject_msr = [&](uint64_t) { return c.response; };
    svsm_call call = {};
    call.calling_area = low.calling_area();
    call.rax = 1;
    call.rcx = low.address(low.calling_area()) + 8;
    EXPECT_EQ(calling_area_exchange(&call), c.want);
  }
}

}  // namespace
