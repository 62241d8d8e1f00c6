// This image does not run SEV-SNP guests yet (both roads refuse them before any acceptance), so
// SEV-SNP is never in force here.

#include "kernel/decompressor/snp-acceptance.h"

bool snp_accept_range(uint64_t, uint64_t) {
  return false;
}
