#pragma once
// SEV-SNP's part in memory acceptance: making a range private and validated.

#include <cstdint>

// True when SEV-SNP is in force and [start, end) was made private (a failure there halts);
// false when SEV-SNP is not in force.
bool snp_accept_range(uint64_t start, uint64_t end);
