// SEV-SNP: the CC blob and its CPUID table, the VMPL and SVSM, validation and page states.

#include "kernel/decompressor/sev-snp.h"

#include <cstddef>

#include "kernel/decompressor/acpi.h"
#include "kernel/decompressor/console.h"
#include "kernel/decompressor/cpu-sev.h"
#include "kernel/decompressor/cpu.h"
#include "kernel/decompressor/identity-map.h"
#include "kernel/decompressor/physical-memory.h"
#include "kernel/decompressor/string-lib.h"

// Takes over the firmware's CC blob, keeps a private copy of its CPUID table, and uses it to
// answer CPUID and the SVSM data to change page states. take_cc_blob has to come before
// emulate_cpuid, because it fills the table copy and the leaf limits. change_page_state pairs a
// request to the hypervisor over the GHCB MSR with validate_page, which uses PVALIDATE while
// svsm_vmpl is 0 and a call through the SVSM's calling area otherwise. A bad blob or a failed page
// change terminates the guest, while emulate_cpuid and calling_area_exchange return negative
// codes.
cpuid_value_table cpuid_table_copy;
uint32_t cpuid_standard_limit;
uint32_t cpuid_hypervisor_limit;
uint32_t cpuid_extended_limit;
uint8_t svsm_vmpl;
uint64_t svsm_calling_area;
uint64_t taken_cc_blob;

namespace {

// 067b1f5f-cf26-44c5-8554-93d777912d42 as stored.
constexpr uint64_t CC_BLOB_GUID_LOW = 0x44c5cf26067b1f5f;
// The last eight GUID bytes are stored in written order, 85 54 93 d7 77 91 2d 42, which a
// little-endian load turns into this value.
constexpr uint64_t CC_BLOB_GUID_HIGH = 0x422d9177d7935485;
constexpr uint32_t PAGE_SIZE_4K = 0x1000;
constexpr uint32_t CPUID_SEV_LEAF = 0x8000001f;
constexpr uint32_t CPUID_SVSM_PRESENT = 1u << 28;
constexpr uint64_t CR4_OSXSAVE = 1u << 18;
constexpr uint64_t CR4_PKE = 1u << 22;
constexpr uint32_t IA32_XSS = 0xda0;
// 512 bytes of legacy x87 and SSE state plus the 64-byte XSAVE header; extended components start
// after them.
constexpr uint64_t XSAVE_LEGACY_AND_HEADER = 576;

[[noreturn]] void terminate_guest(uint32_t code) {
  request_termination(SEV_TERM_SET_GUEST, code);
}

template <typename T>
T read_at(uint64_t address, uint32_t offset) {
  T value;
  // Copying bytes lets the field sit at an unaligned address.
  boot_memcpy(&value, static_cast<const uint8_t*>(physical_to_pointer(address)) + offset, sizeof(value));
  return value;
}

// The configuration tables win over the chain. In the chain the first CC blob node decides: if its
// address is 0 the result is null, and later nodes are not tried.
cc_blob* blob_in_page(boot_param_page* page) {
  uint64_t array = 0;
  uint32_t count = 0;
  if (boot_config_tables(page, &array, &count) == 0) {
    uint64_t address = vendor_table_in_list(page, array, count, CC_BLOB_GUID_LOW, CC_BLOB_GUID_HIGH);
    if (address)
      return static_cast<cc_blob*>(physical_to_pointer(address));
  }
  for (uint64_t node = page->setup_header.extra_data_head; node != 0;) {
    auto* n = static_cast<extra_data_node*>(physical_to_pointer(node));
    if (n->type == EXTRA_DATA_CC_BLOB) {
      uint32_t address = read_at<uint32_t>(node, sizeof(extra_data_node));
      return address ? static_cast<cc_blob*>(physical_to_pointer(address)) : nullptr;
    }
    node = n->next;
  }
  return nullptr;
}

// Zeroing first means that a range whose base leaf is absent has limit 0, so within_range refuses
// its leaves, apart from leaf 0 itself.
void set_limits() {
  cpuid_standard_limit = cpuid_hypervisor_limit = cpuid_extended_limit = 0;
  for (uint32_t i = 0; i < cpuid_table_copy.count; i++) {
    const cpuid_value_entry& e = cpuid_table_copy.entries[i];
    if (e.leaf == 0)
      cpuid_standard_limit = e.eax;
    else if (e.leaf == 0x40000000)
      cpuid_hypervisor_limit = e.eax;
    else if (e.leaf == 0x80000000)
      cpuid_extended_limit = e.eax;
  }
}

// An early return leaves svsm_vmpl at 0, which selects PVALIDATE in validate_page. When RMPADJUST
// fails, the guest is not at VMPL 0 and cannot validate pages itself, so the secrets page must
// describe an SVSM or the guest ends here.
void decide_vmpl(const cc_blob* blob) {
  // Only a guest at VMPL 0 may change another level's permissions.
  if (cpu_rmpadjust(reinterpret_cast<uintptr_t>(decompressor_ghcb), 0, 1) == 0)
    return;
  if (blob->secrets_address == 0 || blob->secrets_length != PAGE_SIZE_4K)
    terminate_guest(SEV_TERM_SECRETS_PAGE);
  if (read_at<uint64_t>(blob->secrets_address, SECRETS_SVSM_SIZE) == 0)
    terminate_guest(SEV_TERM_NO_SVSM);
  uint8_t vmpl = read_at<uint8_t>(blob->secrets_address, SECRETS_SVSM_GUEST_VMPL);
  // Level 0 would contradict the failed RMPADJUST, and a svsm_vmpl of 0 would read as having no
  // SVSM.
  if (vmpl == 0)
    terminate_guest(SEV_TERM_SVSM_VMPL0);
  uint64_t area = read_at<uint64_t>(blob->secrets_address, SECRETS_SVSM_CALLING_AREA);
  if ((area & (PAGE_SIZE_4K - 1)) != 0)
    terminate_guest(SEV_TERM_SVSM_CALLING_AREA);
  svsm_vmpl = vmpl;
  svsm_calling_area = area;
  // Only the private copy is changed, so that emulate_cpuid reports the SVSM in leaf 0x8000001f
  // from now on.
  for (uint32_t i = 0; i < cpuid_table_copy.count; i++)
    if (cpuid_table_copy.entries[i].leaf == CPUID_SEV_LEAF)
      cpuid_table_copy.entries[i].eax |= CPUID_SVSM_PRESENT;
}

}  // namespace

cc_blob* find_cc_blob(boot_param_page* page) {
  return blob_in_page(page);
}

void take_cc_blob(cc_blob* blob, boot_param_page* page) {
  if (blob->magic != CC_BLOB_MAGIC)
    request_termination(SEV_TERM_SET_GENERAL, SEV_TERM_SNP_UNSUPPORTED);
  // The sum catches wrapping: 0xfffffffffffff800 + 0x1000 gives 0x800, which is below the start
  // and is refused.
  if (blob->cpuid_address == 0 || blob->cpuid_length < PAGE_SIZE_4K ||
      blob->cpuid_address + PAGE_SIZE_4K < blob->cpuid_address)
    terminate_guest(SEV_TERM_CPUID_TABLE);
  const auto* table = static_cast<const cpuid_value_table*>(physical_to_pointer(blob->cpuid_address));
  // The limit keeps each later loop over count inside entries. A full table takes 16 + 64 * 48 =
  // 3088 bytes and so fits the one page required above.
  if (table->count == 0 || table->count > CPUID_TABLE_MAX_ENTRIES)
    terminate_guest(SEV_TERM_CPUID_TABLE);
  boot_memcpy(&cpuid_table_copy, table, sizeof(cpuid_table_copy));
  // Both steps work on the copy, so they must follow it; decide_vmpl also edits it.
  set_limits();
  decide_vmpl(blob);
  uint64_t address = reinterpret_cast<uintptr_t>(blob);
  // Keeps all 64 bits for map_cc_blob, even when the page cannot hold the address.
  taken_cc_blob = address;
  // The page's field has 32 bits: a blob above 4 GiB cannot be named there, and a truncated
  // address would point the kernel proper at unrelated memory.
  if (address >> 32)
    print_warning("CC blob above 4 GiB: not recorded in the boot parameters");
  else
    page->cc_blob_pointer = static_cast<uint32_t>(address);
}

namespace {

// The first match wins. For leaf 0xd, subleaves 0 and 1, only rows made for XCR0 1 or 3 with XSS 0
// count, since xsave_size works out the size for the features really enabled.
const cpuid_value_entry* find_entry(uint32_t leaf, uint32_t subleaf) {
  for (uint32_t i = 0; i < cpuid_table_copy.count; i++) {
    const cpuid_value_entry& e = cpuid_table_copy.entries[i];
    if (e.leaf != leaf)
      continue;
    if (cpuid_leaf_takes_subleaf(leaf) && e.subleaf != subleaf)
      continue;
    if (leaf == 0xd && subleaf <= 1 && !((e.xcr0_in == 1 || e.xcr0_in == 3) && e.xss_in == 0))
      continue;
    return &e;
  }
  return nullptr;
}

// Computes EBX of leaf 0xd. Subleaf 0 wants the furthest end of any enabled component, subleaf 1
// the sum of their sizes. With component 2 (256 bytes at 576) and component 9 (8 bytes at 2432)
// enabled, the results are 2440 and 576 + 256 + 8 = 840.
bool xsave_size(uint32_t subleaf, uint32_t table_eax, uint32_t* out_size) {
  // XGETBV faults while CR4.OSXSAVE is clear, so only x87 state, bit 0, is assumed then.
  uint64_t enabled = (cpu_read_cr4() & CR4_OSXSAVE) ? cpu_xgetbv(0) : 1;
  bool compacted = subleaf == 1;
  if (compacted) {
    // With XSAVES (bit 3) the supervisor components in IA32_XSS count too. With XSAVEC alone (bit
    // 1) only XCR0 does, and with neither there is no compacted size to give.
    if (table_eax & (1u << 3))
      enabled |= cpu_read_msr(IA32_XSS);
    else if ((table_eax & (1u << 1)) == 0)
      return false;
  }
  uint64_t size = XSAVE_LEGACY_AND_HEADER;
  uint64_t found = 0;
  for (uint32_t i = 0; i < cpuid_table_copy.count; i++) {
    const cpuid_value_entry& e = cpuid_table_copy.entries[i];
    if (e.leaf != 0xd || e.subleaf < 2 || e.subleaf > 63)
      continue;
    uint64_t bit = uint64_t{1} << e.subleaf;
    // A repeated row for one component is counted once, or the compacted sum would grow too large.
    if ((enabled & bit) == 0 || (found & bit) != 0)
      continue;
    found |= bit;
    if (compacted)
      size += e.eax;
    else if (uint64_t{e.eax} + e.ebx > size)
      size = uint64_t{e.eax} + e.ebx;
  }
  // Each enabled component above x87 and SSE needs a row; those two lie in the legacy area. If
  // enabled is 7 and subleaf 2 is missing, found is 0 instead of 4 and the call fails.
  if (found != (enabled & ~uint64_t{3}) || size == 0 || size > UINT32_MAX)
    return false;
  *out_size = static_cast<uint32_t>(size);
  return true;
}

bool within_range(uint32_t leaf) {
  if (leaf < 0x40000000)
    return leaf <= cpuid_standard_limit;
  if (leaf < 0x80000000)
    return leaf <= cpuid_hypervisor_limit;
  return leaf <= cpuid_extended_limit;
}

}  // namespace

// The table supplies the base values; the switch then patches fields that differ per processor or
// follow control registers. Hypervisor answers go into a separate hv, so only the chosen bits
// reach the caller.
int emulate_cpuid(cpuid_hypervisor_query query, void* context, vc_cpuid_leaf* leaf) {
  if (cpuid_table_copy.count == 0)
    return -95;
  const cpuid_value_entry* e = find_entry(leaf->leaf, leaf->subleaf);
  if (e) {
    leaf->eax = e->eax;
    leaf->ebx = e->ebx;
    leaf->ecx = e->ecx;
    leaf->edx = e->edx;
  } else {
    // A leaf without a row reads as zeros. Outside the limits that is the final answer, while
    // inside them the patches below still apply.
    leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
    if (!within_range(leaf->leaf))
      return 0;
  }
  switch (leaf->leaf) {
  case 0x1: {
    vc_cpuid_leaf hv = {leaf->leaf, leaf->subleaf, 0, 0, 0, 0};
    query(context, &hv);
    // The top byte is the initial APIC ID, which differs per processor. A table value of
    // 0x00100800 and a hypervisor value of 0x05ffffff give 0x05100800.
    leaf->ebx = (leaf->ebx & 0x00ffffff) | (hv.ebx & 0xff000000);
    leaf->edx = (leaf->edx & ~(1u << 9)) | (hv.edx & (1u << 9));
    // OSXSAVE reflects the current CR4, which a table built before boot cannot know; OSPKE in leaf
    // 7 is the same case.
    if (cpu_read_cr4() & CR4_OSXSAVE)
      leaf->ecx |= 1u << 27;
    break;
  }
  case 0x7:
    leaf->ecx = (leaf->ecx & ~(1u << 4)) | ((cpu_read_cr4() & CR4_PKE) ? 1u << 4 : 0);
    break;
  case 0xb: {
    vc_cpuid_leaf hv = {leaf->leaf, 0, 0, 0, 0, 0};
    query(context, &hv);
    // EDX is the x2APIC ID of the processor that asks.
    leaf->edx = hv.edx;
    break;
  }
  case 0xd:
    if (leaf->subleaf <= 1 && !xsave_size(leaf->subleaf, leaf->eax, &leaf->ebx))
      return -22;
    break;
  case 0x8000001e: {
    vc_cpuid_leaf hv = {leaf->leaf, leaf->subleaf, 0, 0, 0, 0};
    query(context, &hv);
    // EAX is the extended APIC ID, and the low bytes of EBX and ECX are the core and node IDs; the
    // other bits stay as in the table.
    leaf->eax = hv.eax;
    leaf->ebx = (leaf->ebx & ~0xffu) | (hv.ebx & 0xff);
    leaf->ecx = (leaf->ecx & ~0xffu) | (hv.ecx & 0xff);
    break;
  }
  default:
    break;
  }
  return 0;
}

// The GHCB MSR normally holds a GHCB address, so it is saved, used for the request and put back.
// The response must be read before the restore overwrites it.
int calling_area_exchange(svsm_call* call) {
  uint64_t saved = cpu_read_ghcb_msr();
  cpu_write_ghcb_msr(GHCB_MSR_VMPL_REQUEST);
  auto* pending = static_cast<uint8_t*>(call->calling_area);
  // The calling area's first byte marks a waiting call and must be visible before the exit. The
  // exchange afterwards reads and clears it in one step, so no stale mark remains.
  __atomic_store_n(pending, uint8_t{1}, __ATOMIC_SEQ_CST);
  svsm_registers regs = {call->rax, call->rcx, call->rdx, call->r8, call->r9};
  cpu_svsm_vmgexit(&regs);
  // The SVSM clears the byte itself when it took the call.
  uint8_t still_pending = __atomic_exchange_n(pending, uint8_t{0}, __ATOMIC_SEQ_CST);
  call->rax_out = regs.rax;
  call->rcx_out = regs.rcx;
  call->rdx_out = regs.rdx;
  call->r8_out = regs.r8;
  call->r9_out = regs.r9;
  uint64_t response = cpu_read_ghcb_msr();
  cpu_write_ghcb_msr(saved);
  if (still_pending || (response & GHCB_MSR_CODE_MASK) != GHCB_MSR_VMPL_RESPONSE || (response >> 32) != 0)
    return -22;
  // These two codes mean that the call may be repeated; calling_area_request loops on -11.
  if (regs.rax == 0x80000000 || regs.rax == 0x80000007)
    return -11;
  return regs.rax == 0 ? 0 : -22;
}

// Builds a one-entry request at offset 8 of the calling area: count, index, then the entry at
// offset 16. Validating page 0x12345000 gives the entry 0x12345004. Interrupts stay off so that no
// handler on this processor can reuse the area halfway through.
void calling_area_request(uint64_t physical_address, bool validate, void* calling_area,
                          uint64_t calling_area_physical) {
  uint64_t flags = cpu_save_flags_disable_interrupts();
  auto* area = static_cast<uint8_t*>(calling_area);
  uint16_t count = 1;
  uint16_t index = 0;
  uint64_t entry = (physical_address & ~uint64_t{0xfff}) | (validate ? 1u << 2 : 0);
  boot_memcpy(area + 8, &count, sizeof(count));
  boot_memcpy(area + 10, &index, sizeof(index));
  boot_memcpy(area + 16, &entry, sizeof(entry));
  svsm_call call = {};
  call.calling_area = calling_area;
  call.rax = 1;
  call.rcx = calling_area_physical + 8;
  int result;
  // The request is written once before the loop, so a repeat carries on from what the area then
  // holds.
  while ((result = calling_area_exchange(&call)) == -11) {
  }
  if (result != 0)
    terminate_guest(SEV_TERM_PVALIDATE);
  cpu_restore_interrupts(flags);
}

void validate_page(uint64_t virtual_address, uint64_t physical_address, bool validate) {
  if (svsm_vmpl != 0) {
    calling_area_request(physical_address, validate, physical_to_pointer(svsm_calling_area), svsm_calling_area);
    return;
  }
  bool no_change = false;
  uint32_t status = cpu_pvalidate(virtual_address, 0, validate ? 1 : 0, &no_change);
  // no_change means that the page already had the wanted state. That counts as failure, so
  // validating a page twice on this path ends the guest.
  if (status != 0 || no_change)
    terminate_guest(SEV_TERM_PVALIDATE);
}

// The order depends on the direction. A page going shared loses its validation before the
// hypervisor takes it, and a page going private must be assigned to the guest before it can be
// validated.
void change_page_state(uint64_t virtual_address, uint64_t physical_address, const page_state_descriptor& descriptor) {
  if (descriptor.operation == PAGE_STATE_SHARED)
    validate_page(virtual_address, physical_address, false);
  uint64_t saved = cpu_read_ghcb_msr();
  // The page address keeps its place and the operation goes to bits 52 to 55: making 0x12345678
  // private gives 0x0010000012345000 plus the request code.
  uint64_t request = GHCB_MSR_PAGE_STATE_REQUEST | (physical_address & 0x000ffffffffff000) |
                     ((uint64_t(static_cast<uint32_t>(descriptor.operation)) & 0xf) << 52);
  cpu_write_ghcb_msr(request);
  cpu_vmgexit();
  uint64_t response = cpu_read_ghcb_msr();
  if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_PAGE_STATE_RESPONSE || (response >> 32) != 0)
    terminate_guest(SEV_TERM_PAGE_STATE);
  cpu_write_ghcb_msr(saved);
  if (descriptor.operation == PAGE_STATE_PRIVATE) {
    validate_page(virtual_address, physical_address, true);
    if (snp_cache_evict_needed) {
      // Touches both ends of the new private page where CPUID does not report enforced coherency;
      // volatile keeps the compiler from dropping the unused reads.
      const volatile uint8_t* p =
          static_cast<const volatile uint8_t*>(physical_to_pointer(physical_address & ~uint64_t{0xfff}));
      (void)p[0];
      (void)p[PAGE_SIZE_4K - 1];
    }
  }
}

namespace {

void page_state(uint64_t address, int32_t operation) {
  if ((guest_encryption_status & SEV_STATUS_SNP) == 0)
    return;
  page_state_descriptor d = {operation, physical_to_pointer(svsm_calling_area), svsm_calling_area};
  change_page_state(address, address, d);
}

}  // namespace

void page_to_private(uint64_t address) {
  page_state(address, PAGE_STATE_PRIVATE);
}

void page_to_shared(uint64_t address) {
  page_state(address, PAGE_STATE_SHARED);
}

void range_to_private(uint64_t start, uint64_t end) {
  page_state_descriptor d = {PAGE_STATE_PRIVATE, physical_to_pointer(svsm_calling_area), svsm_calling_area};
  // Partly covered pages are changed whole: [0x1800, 0x2800) converts the pages at 0x1000 and
  // 0x2000.
  for (uint64_t a = start & ~uint64_t{0xfff}; a < end; a += PAGE_SIZE_4K)
    change_page_state(a, a, d);
}

uint64_t map_cc_blob(uint64_t root) {
  if ((guest_encryption_status & SEV_STATUS_SNP) != 0 && taken_cc_blob != 0) {
    // The blob must be mapped before its CPUID address can be read from it.
    ensure_identity_mapped(taken_cc_blob, taken_cc_blob + sizeof(cc_blob));
    // Only the table's first page is read; the length the blob claims can reach far beyond it.
    uint64_t cpuid = read_at<uint64_t>(taken_cc_blob, offsetof(cc_blob, cpuid_address));
    ensure_identity_mapped(cpuid, cpuid + PAGE_SIZE_4K);
  }
  return check_encryption_bit_works(root);
}
