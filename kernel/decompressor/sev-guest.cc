// The SEV guest core: detection, the GHCB MSR protocol, the GHCB page and termination.

#include "kernel/decompressor/sev-guest.h"

#include "kernel/decompressor/console.h"
#include "kernel/decompressor/cpu-sev.h"
#include "kernel/decompressor/cpu.h"
#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/string-lib.h"

// Lets an encrypted guest find its encryption bit and talk to the hypervisor in two ways: by
// values carried in the GHCB MSR, and by a page shared with it. The MSR path works without a page,
// so version agreement, page registration, CPUID and termination use it. agree_ghcb_version has to
// succeed before ghcb_exchange, since the version it stores goes into each request header. Most
// protocol failures are returned to the caller; a failed page registration ends in
// request_termination, which never returns.
uint16_t ghcb_protocol_version;
void* active_ghcb;
alignas(GHCB_PAGE_SIZE) uint8_t decompressor_ghcb[GHCB_PAGE_SIZE];
uint64_t cbit_probe_word;
bool snp_cache_evict_needed;
bool snp_known;

namespace {

constexpr uint32_t CPUID_EXTENDED_MAX = 0x80000000;
constexpr uint32_t CPUID_SEV_LEAF = 0x8000001f;
constexpr uint32_t CPUID_SEV_SUPPORTED = 1u << 1;
constexpr uint32_t CPUID_COHERENCY_ENFORCED = 1u << 31;
constexpr uint32_t CPUID_RDRAND = 1u << 30;
constexpr uint64_t CR4_GLOBAL_PAGES = 1u << 7;
constexpr uint16_t GHCB_VERSION_MAX = 2;
constexpr uint64_t PAGE_MASK = ~uint64_t{0xfff};

uint8_t* bytes(void* ghcb) {
  return static_cast<uint8_t*>(ghcb);
}

uint64_t pointer_address(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

}  // namespace

uint64_t msr_protocol_exchange(uint64_t request) {
  cpu_write_ghcb_msr(request);
  cpu_vmgexit();
  return cpu_read_ghcb_msr();
}

void ghcb_set_header(void* ghcb) {
  uint32_t usage = 0;
  boot_memcpy(bytes(ghcb) + GHCB_USAGE, &usage, sizeof(usage));
  boot_memcpy(bytes(ghcb) + GHCB_PROTOCOL_VERSION, &ghcb_protocol_version, sizeof(ghcb_protocol_version));
}

[[noreturn]] void sev_halt_for_ever() {
  for (;;)
    cpu_halt();
}

namespace {}  // namespace

uint32_t encryption_bit_position() {
  if (cpu_cpuid(CPUID_EXTENDED_MAX, 0).eax < CPUID_SEV_LEAF)
    return 0;
  cpuid_result sev = cpu_cpuid(CPUID_SEV_LEAF, 0);
  if ((sev.eax & CPUID_SEV_SUPPORTED) == 0)
    return 0;
  // The status MSR is read only after CPUID has reported SEV; the order of the tests matters,
  // because the read faults on other processors.
  if ((cpu_read_msr(SEV_STATUS_MSR) & SEV_STATUS_SEV) == 0)
    return 0;
  return sev.ebx & 0x3f;
}

uint64_t check_encryption_bit_works(uint64_t root) {
  if (encryption_mask == 0 || guest_encryption_status == 0)
    return root;
  uint64_t cr4 = cpu_read_cr4();
  // Global TLB entries survive a CR3 write. With global pages off, the read below has to go
  // through the new tables instead of an old translation.
  cpu_write_cr4(cr4 & ~CR4_GLOBAL_PAGES);
  uint64_t value;
  while (!cpu_rdrand(&value)) {
  }
  // volatile forces a real store and a real load; otherwise the compiler could compare value with
  // itself and prove nothing about the new tables.
  volatile uint64_t* word = &cbit_probe_word;
  *word = value;
  uint64_t old_root = cpu_read_cr3();
  cpu_write_cr3(root);
  bool same = *word == value;
  // The old tables and CR4 come back before the verdict is acted on, so root is only tried here;
  // loading it for good is left to the caller.
  cpu_write_cr3(old_root);
  cpu_write_cr4(cr4);
  // No message: a wrong encryption setting must not carry anything out.
  if (!same)
    sev_halt_for_ever();
  return root;
}

uint64_t read_sev_status() {
  // The status MSR exists only where CPUID reports SEV; reading it elsewhere faults.
  if (cpu_cpuid(CPUID_EXTENDED_MAX, 0).eax < CPUID_SEV_LEAF)
    return 0;
  cpuid_result sev = cpu_cpuid(CPUID_SEV_LEAF, 0);
  if ((sev.eax & CPUID_SEV_SUPPORTED) == 0)
    return 0;
  snp_cache_evict_needed = (sev.ebx & CPUID_COHERENCY_ENFORCED) == 0;
  return cpu_read_msr(SEV_STATUS_MSR);
}

uint64_t rejected_snp_features(uint64_t status) {
  if ((status & SEV_STATUS_SNP) == 0)
    return 0;
  return status & SNP_FEATURES_REJECTED_MASK;
}

void request_termination(uint32_t set, uint32_t code) {
  // The reason set goes into bits 12 to 15 and the code into bits 16 to 23: (1, 5) gives 0x100 |
  // 0x1000 | 0x50000 = 0x51100.
  cpu_write_ghcb_msr(GHCB_MSR_TERMINATE_REQUEST | ((uint64_t{set} << 12) & 0xf000) |
                     ((uint64_t{code} << 16) & 0xff0000));
  cpu_vmgexit();
  sev_halt_for_ever();
}

bool agree_ghcb_version() {
  uint64_t response = msr_protocol_exchange(GHCB_MSR_SEV_INFO_REQUEST);
  if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_SEV_INFO_RESPONSE)
    return false;
  auto highest = static_cast<uint16_t>(response >> 48);
  auto lowest = static_cast<uint16_t>(response >> 32);
  if (highest == 0 || lowest > GHCB_VERSION_MAX)
    return false;
  // Takes the highest version both sides know: a hypervisor offering 1 to 3 gives 2, one offering
  // only 1 gives 1. On failure the stored version is left alone.
  ghcb_protocol_version = highest < GHCB_VERSION_MAX ? highest : GHCB_VERSION_MAX;
  return true;
}

void register_ghcb_page(uint64_t physical_address) {
  // The low 12 bits carry the protocol code, so only a page frame fits beside it. The answer must
  // echo the same frame, or the guest terminates.
  uint64_t frame = physical_address & PAGE_MASK;
  uint64_t response = msr_protocol_exchange(frame | GHCB_MSR_REGISTER_REQUEST);
  if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_REGISTER_RESPONSE || (response & PAGE_MASK) != frame)
    request_termination(SEV_TERM_SET_GUEST, SEV_TERM_REGISTER);
}

bool require_rdrand_for_sev_es() {
  if ((cpu_cpuid(1, 0).ecx & CPUID_RDRAND) == 0)
    halt_with_message("RDRAND instruction not supported - no trusted source of randomness available\n");
  return true;
}

void retire_ghcb_page() {
  if (!active_ghcb)
    return;
  require_rdrand_for_sev_es();
  // Cleared first, so that nothing finds the page through this pointer while its mapping changes.
  // The page is encrypted again before it is unmapped.
  active_ghcb = nullptr;
  uint64_t page = pointer_address(decompressor_ghcb);
  if (encrypt_mapping(page) != 0)
    halt_with_message("Can't map GHCB page encrypted");
  // A late #VC now faults visibly instead of using a page the hypervisor can read.
  if (unmap_boot_page(page) != 0)
    halt_with_message("Can't unmap GHCB page");
}

bool is_ghcb_page_address(uint64_t address) {
  return (address & PAGE_MASK) == pointer_address(decompressor_ghcb);
}

void ghcb_write_field(void* ghcb, uint32_t offset, uint64_t value) {
  boot_memcpy(bytes(ghcb) + offset, &value, sizeof(value));
  // The bitmap has one bit per 8 bytes, so offset should be a multiple of 8. GHCB_SW_EXIT_CODE at
  // 0x390 is bit 114: byte 14, bit 2.
  uint32_t bit = offset / 8;
  bytes(ghcb)[GHCB_VALID_BITMAP + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

uint64_t ghcb_read_field(const void* ghcb, uint32_t offset) {
  uint64_t value;
  boot_memcpy(&value, static_cast<const uint8_t*>(ghcb) + offset, sizeof(value));
  return value;
}

bool ghcb_field_valid(const void* ghcb, uint32_t offset) {
  uint32_t bit = offset / 8;
  return ((static_cast<const uint8_t*>(ghcb)[GHCB_VALID_BITMAP + bit / 8] >> (bit % 8)) & 1) != 0;
}

void ghcb_clear_valid_bitmap(void* ghcb) {
  boot_memset(bytes(ghcb) + GHCB_VALID_BITMAP, 0, 16);
}

int ghcb_exchange(void* ghcb, vc_exception_slot* exception, uint64_t exit_code, uint64_t info1, uint64_t info2) {
  ghcb_set_header(ghcb);
  ghcb_write_field(ghcb, GHCB_SW_EXIT_CODE, exit_code);
  ghcb_write_field(ghcb, GHCB_SW_EXIT_INFO_1, info1);
  ghcb_write_field(ghcb, GHCB_SW_EXIT_INFO_2, info2);
  // The pointer value is handed over as a physical address, so the page must be identity mapped.
  cpu_write_ghcb_msr(pointer_address(ghcb));
  cpu_vmgexit();
  auto result = static_cast<uint32_t>(ghcb_read_field(ghcb, GHCB_SW_EXIT_INFO_1));
  if (result == 0)
    return GHCB_RESULT_SUCCESS;
  if (result == 1) {
    uint64_t event = ghcb_read_field(ghcb, GHCB_SW_EXIT_INFO_2);
    uint64_t vector = event & 0xff;
    bool valid = (event & (1u << 31)) != 0;
    bool exception_type = ((event >> 8) & 7) == 3;
    // Only vectors 13 (#GP) and 6 (#UD) are forwarded. An event of 0x80000b0d is valid, type 3,
    // vector 13, with an error code in the upper half. Without bit 11 error_code is not written,
    // so the caller has to preset it.
    if (valid && exception_type && (vector == 13 || vector == 6)) {
      exception->vector = vector;
      if (event & (1u << 11))
        exception->error_code = event >> 32;
      return GHCB_RESULT_FORWARD_EXCEPTION;
    }
  }
  // Including info1 = 1 without an exception the guest could take: the answer is unusable.
  return GHCB_RESULT_HYPERVISOR_ERROR;
}

namespace {

bool leaf_takes_subleaf(uint32_t leaf) {
  switch (leaf) {
  case 0x4:
  case 0x7:
  case 0xb:
  case 0xd:
  case 0xf:
  case 0x10:
  case 0x12:
  case 0x14:
  case 0x17:
  case 0x18:
  case 0x1d:
  case 0x1e:
  case 0x1f:
  case 0x23:
  case 0x24:
  case 0x8000001d:
    return true;
  default:
    return false;
  }
}

uint64_t msr_cpuid_request(uint32_t leaf, uint32_t register_index) {
  // Each request fetches a single register: its index sits in bits 30 and 31, the leaf above. Leaf
  // 7 with index 1 (EBX) gives 0x740000004.
  return GHCB_MSR_CPUID_REQUEST | (uint64_t{register_index & 3} << 30) | (uint64_t{leaf} << 32);
}

}  // namespace

bool cpuid_leaf_takes_subleaf(uint32_t leaf) {
  return leaf_takes_subleaf(leaf);
}

int msr_protocol_cpuid(vc_cpuid_leaf* leaf) {
  // The request has no field for a sub-leaf, so only sub-leaf 0 can be asked for where it matters.
  if (leaf_takes_subleaf(leaf->leaf) && leaf->subleaf != 0)
    return -22;
  uint32_t* registers[4] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
  for (uint32_t i = 0; i < 4; i++) {
    uint64_t response = msr_protocol_exchange(msr_cpuid_request(leaf->leaf, i));
    // A failure part way leaves the registers already fetched in the record, so its contents count
    // only when 0 is returned.
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_CPUID_RESPONSE)
      return -5;
    *registers[i] = static_cast<uint32_t>(response >> 32);
  }
  return 0;
}

int msr_protocol_cpuid32(uint32_t leaf, uint32_t register_index, uint32_t* value) {
  uint64_t response = msr_protocol_exchange(msr_cpuid_request(leaf, register_index));
  // Stricter than msr_protocol_cpuid: bits 12 to 29 of the response must also be zero. *value is
  // written only on success.
  if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_CPUID_RESPONSE || (response & 0x3ffff000) != 0)
    return -5;
  *value = static_cast<uint32_t>(response >> 32);
  return 0;
}

void hypervisor_cpuid_or_terminate(void*, vc_cpuid_leaf* leaf) {
  if (msr_protocol_cpuid(leaf) != 0)
    request_termination(SEV_TERM_SET_GUEST, SEV_TERM_CPUID_HYPERVISOR);
}
