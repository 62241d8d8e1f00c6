#pragma once
// Whether the stub runs in a confidential VM, whose host must not steer what the guest boots:
// AMD SEV in any form, Intel TDX, or a Hyper-V guest isolated by SEV-SNP or TDX.

#include <cstdint>

// Hyper-V isolation types that count as confidential.
constexpr uint32_t HYPERV_ISOLATION_TYPE_SNP = 2;
constexpr uint32_t HYPERV_ISOLATION_TYPE_TDX = 3;

// Asks the CPU afresh on every call (CPUID, and on AMD the SEV status MSR); never cached.
bool confidential_vm_detected();

// A Hyper-V hypervisor that grants the isolation privilege and reports isolation type `wanted`.
bool hyperv_isolation_matches(uint32_t wanted);
