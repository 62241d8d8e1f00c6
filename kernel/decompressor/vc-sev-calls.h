#pragma once
// What the #VC handlers take from the SEV guest core: termination, the GHCB page and its
// exchange, and the CPUID sources (the CPUID table, the GHCB MSR protocol).

#include <cstdint>

struct vc_emulation_context;
struct vc_cpuid_leaf;

// Writes the termination request (reason set, code) to the GHCB MSR and halts for ever.
[[noreturn]] void request_termination(uint32_t set, uint32_t code);

// The GHCB page in use, null until prepare_ghcb_page.
extern void* active_ghcb;
bool prepare_ghcb_page();

inline constexpr int GHCB_RESULT_SUCCESS = 0;
inline constexpr int GHCB_RESULT_HYPERVISOR_ERROR = 2;
inline constexpr int GHCB_RESULT_FORWARD_EXCEPTION = 4;
// Sets usage and version, writes the exit code and both infos (marking them valid), runs the
// exit and classifies the answer; a forwarded exception lands in context->exception.
int ghcb_exchange(void* ghcb, vc_emulation_context* context, uint64_t exit_code, uint64_t info1, uint64_t info2);

// CPUID over the GHCB MSR protocol: 0, -22 (a sub-leaf it cannot carry) or -5.
int msr_protocol_cpuid(vc_cpuid_leaf* leaf);
// The same, terminating (1, 5) on failure; context is unused.
void hypervisor_cpuid_or_terminate(void* context, vc_cpuid_leaf* leaf);

// Answers a CPUID leaf from the SEV-SNP CPUID table, asking `query` where the table says so:
// 0, or -95 when there is no table.
using cpuid_hypervisor_query = void (*)(void* context, vc_cpuid_leaf* leaf);
int emulate_cpuid(cpuid_hypervisor_query query, void* context, vc_cpuid_leaf* leaf);
