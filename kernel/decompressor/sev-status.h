#pragma once
// The SEV status of the guest as the processor reports it, for either road.

#include <cstdint>

inline constexpr uint32_t SEV_STATUS_MSR = 0xc0010131;
inline constexpr uint64_t SEV_STATUS_SEV = 1u << 0;
inline constexpr uint64_t SEV_STATUS_SEV_ES = 1u << 1;
inline constexpr uint64_t SEV_STATUS_SNP = 1u << 2;

// The SEV status MSR when CPUID reports SEV, else 0.
uint64_t read_sev_status();

// The guest's encryption as the decompressor road found it (bits as SEV_STATUS_*): the 32-bit
// entry sets bit 0 when it finds an encryption bit. Initialised data, so that the self-copy
// carries what the entry wrote.
extern uint64_t guest_encryption_status;
