#pragma once
// The SEV guest core of both roads: the encryption bit, the SEV status, the GHCB MSR protocol,
// the GHCB page and its exchange, and termination. Every protocol failure terminates the guest
// with a (reason set, code) pair the hypervisor can report.

#include <cstdint>

#include "kernel/decompressor/sev-status.h"
#include "platform/boot-params.h"

inline constexpr uint64_t SEV_STATUS_SECURE_TSC_BIT = 1u << 11;

// Status bits an SEV-SNP guest may show: 0, 1, 2, 7, 8, 9, 11, 14, 17, 18 and 23.
inline constexpr uint64_t SNP_FEATURES_REJECTED_MASK = 0xffffffffff79b478;

// GHCB MSR protocol codes (the low 12 bits of the MSR).
inline constexpr uint64_t GHCB_MSR_SEV_INFO_REQUEST = 0x002;
inline constexpr uint64_t GHCB_MSR_SEV_INFO_RESPONSE = 0x001;
inline constexpr uint64_t GHCB_MSR_CPUID_REQUEST = 0x004;
inline constexpr uint64_t GHCB_MSR_CPUID_RESPONSE = 0x005;
inline constexpr uint64_t GHCB_MSR_REGISTER_REQUEST = 0x012;
inline constexpr uint64_t GHCB_MSR_REGISTER_RESPONSE = 0x013;
inline constexpr uint64_t GHCB_MSR_PAGE_STATE_REQUEST = 0x014;
inline constexpr uint64_t GHCB_MSR_PAGE_STATE_RESPONSE = 0x015;
inline constexpr uint64_t GHCB_MSR_VMPL_REQUEST = 0x016;
inline constexpr uint64_t GHCB_MSR_VMPL_RESPONSE = 0x017;
inline constexpr uint64_t GHCB_MSR_FEATURES_REQUEST = 0x080;
inline constexpr uint64_t GHCB_MSR_FEATURES_RESPONSE = 0x081;
inline constexpr uint64_t GHCB_MSR_TERMINATE_REQUEST = 0x100;
inline constexpr uint64_t GHCB_MSR_CODE_MASK = 0xfff;
inline constexpr uint64_t HV_FEATURE_SNP = 1u << 0;
inline constexpr uint64_t HV_FEATURE_MULTI_VMPL = 1u << 5;

// GHCB page layout.
inline constexpr uint32_t GHCB_PAGE_SIZE = 4096;
inline constexpr uint32_t GHCB_XSS = 0x140;
inline constexpr uint32_t GHCB_RAX = 0x1f8;
inline constexpr uint32_t GHCB_RCX = 0x308;
inline constexpr uint32_t GHCB_RDX = 0x310;
inline constexpr uint32_t GHCB_RBX = 0x318;
inline constexpr uint32_t GHCB_SW_EXIT_CODE = 0x390;
inline constexpr uint32_t GHCB_SW_EXIT_INFO_1 = 0x398;
inline constexpr uint32_t GHCB_SW_EXIT_INFO_2 = 0x3a0;
inline constexpr uint32_t GHCB_SW_SCRATCH = 0x3a8;
inline constexpr uint32_t GHCB_XCR0 = 0x3e8;
inline constexpr uint32_t GHCB_VALID_BITMAP = 0x3f0;
inline constexpr uint32_t GHCB_SHARED_BUFFER = 0x800;
inline constexpr uint32_t GHCB_SHARED_BUFFER_SIZE = 2032;
inline constexpr uint32_t GHCB_PROTOCOL_VERSION = 0xffa;
inline constexpr uint32_t GHCB_USAGE = 0xffc;
inline constexpr uint64_t SVM_EXIT_TERMINATE = 0x8000fffe;

// Termination reasons (set, code).
inline constexpr uint32_t SEV_TERM_SET_GENERAL = 0;
inline constexpr uint32_t SEV_TERM_GENERAL = 0;
inline constexpr uint32_t SEV_TERM_PROTOCOL = 1;
inline constexpr uint32_t SEV_TERM_SNP_UNSUPPORTED = 2;
inline constexpr uint32_t SEV_TERM_SET_GUEST = 1;
inline constexpr uint32_t SEV_TERM_REGISTER = 0;
inline constexpr uint32_t SEV_TERM_PAGE_STATE = 1;
inline constexpr uint32_t SEV_TERM_PVALIDATE = 2;
inline constexpr uint32_t SEV_TERM_NO_MULTI_VMPL = 3;
inline constexpr uint32_t SEV_TERM_CPUID_TABLE = 4;
inline constexpr uint32_t SEV_TERM_CPUID_HYPERVISOR = 5;
inline constexpr uint32_t SEV_TERM_SECRETS_PAGE = 6;
inline constexpr uint32_t SEV_TERM_NO_SVSM = 7;
inline constexpr uint32_t SEV_TERM_SVSM_VMPL0 = 8;
inline constexpr uint32_t SEV_TERM_SVSM_CALLING_AREA = 9;

// The CPUID leaf record of the table emulation and the MSR protocol.
struct vc_cpuid_leaf {
  uint32_t leaf;
  uint32_t subleaf;
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
};

// Where ghcb_exchange puts an exception the hypervisor asks the guest to take.
struct vc_exception_slot {
  uint64_t vector;
  uint64_t error_code;
};

// Process-wide state (encryption_mask and guest_encryption_status live with the identity maps).
extern uint16_t ghcb_protocol_version;
extern void* active_ghcb;
extern uint8_t decompressor_ghcb[GHCB_PAGE_SIZE];
extern uint64_t cbit_probe_word;
extern bool snp_cache_evict_needed;
extern bool snp_known;

// The C-bit position when CPUID and the status MSR report SEV, else 0.
uint32_t encryption_bit_position();
// Proves that memory written with the encryption bit reads back through the new tables; halts
// silently otherwise. Returns root.
uint64_t check_encryption_bit_works(uint64_t root);

// Sets snp_cache_evict_needed as a side effect (declared in sev-status.h).
// uint64_t read_sev_status();

// The leaves whose answer depends on the sub-leaf in ECX.
bool cpuid_leaf_takes_subleaf(uint32_t leaf);
// status & SNP_FEATURES_REJECTED_MASK under SEV-SNP, else 0.
uint64_t rejected_snp_features(uint64_t status);
// Under SEV-SNP with rejected features terminates (through the GHCB where one can be had).
void terminate_on_rejected_features();
bool snp_in_force();

// The guest's start-up sequence; returns only on success.
void setup_sev_guest(boot_param_page* page);

// Writes the termination request to the GHCB MSR, VMGEXIT, halts for ever.
[[noreturn]] void request_termination(uint32_t set, uint32_t code);
bool agree_ghcb_version();
// Returns, or terminates (1, 0).
void register_ghcb_page(uint64_t physical_address);
bool prepare_ghcb_page();
void retire_ghcb_page();
bool is_ghcb_page_address(uint64_t address);

inline constexpr int GHCB_RESULT_SUCCESS = 0;
inline constexpr int GHCB_RESULT_HYPERVISOR_ERROR = 2;
inline constexpr int GHCB_RESULT_FORWARD_EXCEPTION = 4;
// Sets usage and version, writes the exit code and both infos (marking them valid; callers clear
// the bitmap first), runs the exit and classifies the answer; a forwarded exception lands in
// *exception.
int ghcb_exchange(void* ghcb, vc_exception_slot* exception, uint64_t exit_code, uint64_t info1, uint64_t info2);
// The GHCB's fields: writing one marks it valid.
void ghcb_write_field(void* ghcb, uint32_t offset, uint64_t value);
uint64_t ghcb_read_field(const void* ghcb, uint32_t offset);
bool ghcb_field_valid(const void* ghcb, uint32_t offset);
void ghcb_clear_valid_bitmap(void* ghcb);

// True, or halts with the message: SEV-ES needs a trusted source of randomness.
bool require_rdrand_for_sev_es();

// One GHCB MSR protocol request: write, exit, read the response back.
uint64_t msr_protocol_exchange(uint64_t request);
// Usage 0 and the negotiated version: the header every GHCB request carries.
void ghcb_set_header(void* ghcb);
[[noreturn]] void sev_halt_for_ever();

// CPUID over the GHCB MSR protocol: 0, -22 (a sub-leaf it cannot carry) or -5.
int msr_protocol_cpuid(vc_cpuid_leaf* leaf);
// One register (0 EAX .. 3 EDX): 0 with *value, or -5.
int msr_protocol_cpuid32(uint32_t leaf, uint32_t register_index, uint32_t* value);
// msr_protocol_cpuid, terminating (1, 5) on failure; context is unused.
void hypervisor_cpuid_or_terminate(void* context, vc_cpuid_leaf* leaf);
