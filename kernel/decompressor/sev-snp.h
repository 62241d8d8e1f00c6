#pragma once
// SEV-SNP: the CC blob, the validated CPUID table and its emulation, the guest's VMPL and SVSM,
// page validation and page-state changes.

#include <cstdint>

#include "kernel/decompressor/sev-guest.h"
#include "platform/boot-params.h"

inline constexpr uint32_t CC_BLOB_MAGIC = 0x45444d41;  // "AMDE"
struct cc_blob {
  uint32_t magic;
  uint16_t version;
  uint16_t reserved;
  uint64_t secrets_address;
  uint32_t secrets_length;
  uint32_t reserved2;
  uint64_t cpuid_address;
  uint32_t cpuid_length;
  uint32_t reserved3;
};
static_assert(sizeof(cc_blob) == 40);

inline constexpr uint32_t CPUID_TABLE_MAX_ENTRIES = 64;
struct cpuid_value_entry {
  uint32_t leaf;
  uint32_t subleaf;
  uint64_t xcr0_in;
  uint64_t xss_in;
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
  uint64_t reserved;
};
static_assert(sizeof(cpuid_value_entry) == 48);
struct cpuid_value_table {
  uint32_t count;
  uint32_t reserved;
  uint64_t reserved2;
  cpuid_value_entry entries[CPUID_TABLE_MAX_ENTRIES];
};
static_assert(sizeof(cpuid_value_table) == 3088);

// Secrets page fields.
inline constexpr uint32_t SECRETS_SVSM_SIZE = 0x148;
inline constexpr uint32_t SECRETS_SVSM_CALLING_AREA = 0x150;
inline constexpr uint32_t SECRETS_SVSM_GUEST_VMPL = 0x15c;

// Process-wide state.
extern cpuid_value_table cpuid_table_copy;
extern uint32_t cpuid_standard_limit;
extern uint32_t cpuid_hypervisor_limit;
extern uint32_t cpuid_extended_limit;
extern uint8_t svsm_vmpl;  // 0: VMPL 0 or unknown; 0xff: an SVSM whose level is not reported
extern uint64_t svsm_calling_area;
// The blob take_cc_blob accepted (its address), 0 for none.
extern uint64_t taken_cc_blob;

// The CC blob: looked for in the firmware's configuration tables, then in the page's chain; null
// when there is none. Inside setup_sev_guest.
cc_blob* find_cc_blob(boot_param_page* page);
// Validates the blob, copies its CPUID table, decides the VMPL and SVSM and records the blob in
// the page; terminates on any failure.
void take_cc_blob(cc_blob* blob, boot_param_page* page);

// Answers a CPUID leaf from the table, asking `query` where the table says so: 0, -95 when there
// is no table (the caller asks the hypervisor itself, except under SEV-SNP), -22 when the XSAVE
// data cannot be made consistent.
using cpuid_hypervisor_query = void (*)(void* context, vc_cpuid_leaf* leaf);
int emulate_cpuid(cpuid_hypervisor_query query, void* context, vc_cpuid_leaf* leaf);

inline constexpr int32_t PAGE_STATE_PRIVATE = 1;
inline constexpr int32_t PAGE_STATE_SHARED = 2;
struct page_state_descriptor {
  int32_t operation;
  void* calling_area;
  uint64_t calling_area_physical;
};
// One 4 KiB page; terminates on failure.
void change_page_state(uint64_t virtual_address, uint64_t physical_address, const page_state_descriptor& descriptor);
// One page, virtual = physical, only under SEV-SNP.
void page_to_private(uint64_t address);
void page_to_shared(uint64_t address);
// Every 4 KiB page of [start, end); the caller has established SEV-SNP.
void range_to_private(uint64_t start, uint64_t end);
// Validates (validate 1) or invalidates one page, through the SVSM when there is one, else with
// PVALIDATE; terminates (1, 2) on failure.
void validate_page(uint64_t virtual_address, uint64_t physical_address, bool validate);
void calling_area_request(uint64_t physical_address, bool validate, void* calling_area, uint64_t calling_area_physical);

struct svsm_call {
  void* calling_area;
  uint64_t rax, rcx, rdx, r8, r9;                      // in
  uint64_t rax_out, rcx_out, rdx_out, r8_out, r9_out;  // out
};
// One SVSM call: 0, -11 busy, -22 failure.
int calling_area_exchange(svsm_call* call);

// Maps the blob and its CPUID page under SEV-SNP, then checks the encryption bit. Returns root.
uint64_t map_cc_blob(uint64_t root);
